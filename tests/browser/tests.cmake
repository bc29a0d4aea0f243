# The page tests: the JavaScript client's protocol handling under node, and the demo page in
# headless Chromium against the real program on the virtual pad. Their npm packages are installed
# into the build tree at test time (package-lock.json here).
add_executable(padx42-render-strokes ${CMAKE_CURRENT_LIST_DIR}/render_strokes.cpp)
target_link_libraries(padx42-render-strokes PRIVATE padx42_options capture)

set(PADX42_BROWSER_WORK ${CMAKE_BINARY_DIR}/tests/browser)
add_test(NAME js_client COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/run.sh js ${PADX42_BROWSER_WORK})
set_tests_properties(js_client PROPERTIES LABELS js TIMEOUT 200 SKIP_RETURN_CODE 77)

if(TARGET virtualpad_preload)
    add_test(NAME browser_demo COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/run.sh page
        ${PADX42_BROWSER_WORK})
    set_tests_properties(browser_demo PROPERTIES LABELS browser TIMEOUT 240 SKIP_RETURN_CODE 77
        RESOURCE_LOCK port12349
        ENVIRONMENT "PADX42_BINARY=$<TARGET_FILE:padx42>;PADX42_VPAD_PRELOAD=$<TARGET_FILE:virtualpad_preload>;PADX42_RENDER=$<TARGET_FILE:padx42-render-strokes>;PADX42_STROKES=${PROJECT_SOURCE_DIR}/virtualpad/strokes/signature.txt")
endif()
