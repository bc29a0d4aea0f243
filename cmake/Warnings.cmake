# One interface target carries the warning flags; every target of ours links it.
add_library(padx42_warnings INTERFACE)
target_compile_options(padx42_warnings INTERFACE
    -Wall -Wextra -Wpedantic -Wshadow -Wold-style-cast -Woverloaded-virtual
    $<$<BOOL:${PADX42_WERROR}>:-Werror>)
