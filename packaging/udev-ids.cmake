# padx42_usb_id_hex(OUT VALUE): a USB id as udev compares it, lower-case 4-digit hex without a
# prefix ("0xF042" -> "f042", "0x42" -> "0042", "66" -> "0042"). Stops configure for anything that
# is not a number from 0 to 0xffff.
function(padx42_usb_id_hex out value)
    if(NOT value MATCHES "^(0[xX][0-9a-fA-F]+|[0-9]+)$")
        message(FATAL_ERROR "USB id '${value}' is not a number (write it as 0x1234)")
    endif()
    if(value MATCHES "^0[0-9]")
        # The compiler would read this as octal, udev as decimal.
        message(FATAL_ERROR "USB id '${value}' has a leading zero; write it as hex, 0x1234")
    endif()
    math(EXPR _n "${value}")
    if(_n LESS 0 OR _n GREATER 65535)
        message(FATAL_ERROR "USB id '${value}' is outside 0..0xffff")
    endif()
    math(EXPR _hex "${_n}" OUTPUT_FORMAT HEXADECIMAL)
    string(SUBSTRING "${_hex}" 2 -1 _hex)
    string(TOLOWER "${_hex}" _hex)
    string(LENGTH "${_hex}" _len)
    while(_len LESS 4)
        string(PREPEND _hex "0")
        math(EXPR _len "${_len} + 1")
    endwhile()
    set(${out} "${_hex}" PARENT_SCOPE)
endfunction()

# cmake -DID=0x42 -P packaging/udev-ids.cmake prints the id as the udev rule writes it.
if(CMAKE_SCRIPT_MODE_FILE AND DEFINED ID)
    padx42_usb_id_hex(_out "${ID}")
    message("${_out}")
endif()
