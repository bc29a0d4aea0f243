# AddressSanitizer + UndefinedBehaviorSanitizer for every target of ours (the libraries from
# Debian stay uninstrumented).
add_library(padx42_sanitizers INTERFACE)
if(PADX42_SANITIZE)
    set(_san -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
    target_compile_options(padx42_sanitizers INTERFACE ${_san})
    target_link_options(padx42_sanitizers INTERFACE ${_san})
endif()

# Common settings for every target of ours.
add_library(padx42_options INTERFACE)
target_link_libraries(padx42_options INTERFACE padx42_warnings padx42_sanitizers)
target_include_directories(padx42_options INTERFACE ${PROJECT_SOURCE_DIR})
target_compile_definitions(padx42_options INTERFACE
    QT_DEPRECATED_WARNINGS)
