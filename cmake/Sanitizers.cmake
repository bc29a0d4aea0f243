# AddressSanitizer + UndefinedBehaviorSanitizer for every target of ours (the libraries from
# Debian stay uninstrumented).
add_library(padx42_sanitizers INTERFACE)
if(PADX42_SANITIZE)
    set(_san -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
    target_compile_options(padx42_sanitizers INTERFACE ${_san})
    target_link_options(padx42_sanitizers INTERFACE ${_san})
endif()

# Coverage for libFuzzer on every target of ours, with ASan and UBSan (clang only).
if(PADX42_FUZZ)
    set(_fuzz -fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
    target_compile_options(padx42_sanitizers INTERFACE ${_fuzz})
    target_link_options(padx42_sanitizers INTERFACE -fsanitize=address,undefined)
endif()

# ThreadSanitizer, on its own (it cannot be combined with ASan).
if(PADX42_TSAN)
    target_compile_options(padx42_sanitizers INTERFACE -fsanitize=thread -fno-omit-frame-pointer)
    target_link_options(padx42_sanitizers INTERFACE -fsanitize=thread)
endif()

# Common settings for every target of ours.
add_library(padx42_options INTERFACE)
target_link_libraries(padx42_options INTERFACE padx42_warnings padx42_sanitizers)
target_include_directories(padx42_options INTERFACE ${PROJECT_SOURCE_DIR})
target_compile_definitions(padx42_options INTERFACE
    QT_DEPRECATED_WARNINGS)
