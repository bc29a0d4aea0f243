# padx42_normalise_origins(<out-var> <text>)
# The page origins in <text> (separated by commas, semicolons or blanks) as a CMake list, each in
# the form the service compares: scheme and host in lower case, the scheme's default port dropped,
# no trailing slash. An entry that is not an origin (scheme://host[:port]) stops the configure
# step: a typo here would otherwise refuse the deployer's own site, or pre-allow the wrong one in
# the browsers' policy.
function(padx42_normalise_origins out text)
    string(REGEX REPLACE "[;, \t\r\n]+" ";" entries "${text}")
    set(result "")
    foreach(entry IN LISTS entries)
        if(entry STREQUAL "")
            continue()
        endif()
        if(NOT entry MATCHES
                "^([A-Za-z][A-Za-z0-9+.-]*)://([A-Za-z0-9-]+(\\.[A-Za-z0-9-]+)*|\\[[0-9A-Fa-f:.]+\\])(:([0-9]+))?/?$")
            message(FATAL_ERROR "PADX42_ALLOWED_ORIGINS: \"${entry}\" is not an origin: write "
                "scheme://host or scheme://host:port, with no path (e.g. https://shop.example)")
        endif()
        string(TOLOWER "${CMAKE_MATCH_1}" scheme)
        string(TOLOWER "${CMAKE_MATCH_2}" host)
        set(port "${CMAKE_MATCH_5}")
        string(LENGTH "${port}" digits)
        if(digits GREATER 5)
            message(FATAL_ERROR "PADX42_ALLOWED_ORIGINS: \"${entry}\" has a port out of range")
        endif()
        if(NOT port STREQUAL "")
            math(EXPR port "${port}")
            if(port LESS 1 OR port GREATER 65535)
                message(FATAL_ERROR "PADX42_ALLOWED_ORIGINS: \"${entry}\" has a port out of range")
            endif()
            if((scheme STREQUAL "http" AND port EQUAL 80) OR (scheme STREQUAL "https" AND port EQUAL 443))
                set(port "")
            endif()
        endif()
        if(port STREQUAL "")
            list(APPEND result "${scheme}://${host}")
        else()
            list(APPEND result "${scheme}://${host}:${port}")
        endif()
    endforeach()
    list(REMOVE_DUPLICATES result)
    set(${out} "${result}" PARENT_SCOPE)
endfunction()

# padx42_write_browser_policy(<file> <origins>)
# The managed policy for Chromium-based browsers that lets pages from these origins (a CMake
# list, as padx42_normalise_origins returns it) reach this machine without asking the user.
function(padx42_write_browser_policy file origins)
    list(JOIN origins "\",\n    \"" urls)
    file(WRITE ${file} "{\n  \"LocalNetworkAccessAllowedForUrls\": [\n    \"${urls}\"\n  ]\n}\n")
endfunction()

# As a script, writes the policy for ORIGINS into POLICY_FILE (the page tests install it in a
# browser of their own):
#   cmake -DORIGINS=https://shop.example -DPOLICY_FILE=padx42.json -P cmake/Origins.cmake
if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE AND DEFINED POLICY_FILE)
    padx42_normalise_origins(_origins "${ORIGINS}")
    padx42_write_browser_policy("${POLICY_FILE}" "${_origins}")
endif()
