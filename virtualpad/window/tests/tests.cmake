# The virtual pad window under Xvfb: a mouse drag made with xdotool becomes pen reports, and the
# real service draws them into the signature a page receives.
if(TARGET virtualpad_preload)
    add_executable(tst_vpadwindow ${CMAKE_CURRENT_LIST_DIR}/tst_vpadwindow.cpp)
    target_link_libraries(tst_vpadwindow PRIVATE padx42_options Qt5::Test Qt5::WebSockets Qt5::Gui)
    target_compile_definitions(tst_vpadwindow PRIVATE
        PADX42_BINARY="$<TARGET_FILE:padx42>"
        PADX42_VPAD_PRELOAD="$<TARGET_FILE:virtualpad_preload>"
        PADX42_VPAD_RUN="${PROJECT_SOURCE_DIR}/virtualpad/vpad-run"
        PADX42_VPAD_WINDOW="$<TARGET_FILE:padx42-vpad-window>")
    set_target_properties(tst_vpadwindow PROPERTIES
        RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests/bin/tst_vpadwindow)
    add_dependencies(tst_vpadwindow padx42 virtualpad_preload padx42-vpad-window)
    add_test(NAME tst_vpadwindow COMMAND bash ${PROJECT_SOURCE_DIR}/tests/e2e/isolated.sh
        bash ${CMAKE_CURRENT_LIST_DIR}/desktop.sh $<TARGET_FILE:tst_vpadwindow>)
    set_tests_properties(tst_vpadwindow PROPERTIES LABELS desktop TIMEOUT 120 SKIP_RETURN_CODE 77
        RESOURCE_LOCK port12349
        ENVIRONMENT "PADX42_ARTIFACTS=${CMAKE_BINARY_DIR}/tests/vpad-window")
endif()
