# The driver, the worker and the relocation: every test here reaches fixed
# device paths (/tmp, /var, /proc, process 1) and runs in a recorder. The
# threaded ones are the tests the tsan preset runs (ctest -L threaded).
update_unit_test(test_driver driver_test.cpp RECORDER nand8 TIMEOUT 120 LABELS threaded)
update_unit_test(test_end_phase end_phase_test.cpp RECORDER nand8 TIMEOUT 120 LABELS threaded)
update_unit_test(test_worker worker_test.cpp RECORDER nand8 TIMEOUT 180 LABELS threaded LIBS util)
update_unit_test(test_relocate relocate_test.cpp RECORDER nand8 TIMEOUT 120)
update_unit_test(test_relocate_p2 relocate_p2_test.cpp RECORDER nand8 PLATFORM 2 TIMEOUT 60)
update_unit_test(test_unlock_nor3 unlock_nor3_test.cpp RECORDER nor3 PLATFORM 3 TIMEOUT 60)

# Started by test_relocate: it runs UPDATE_RunFromRam and reports.
add_executable(ram_probe ram_probe.cpp)
target_link_libraries(ram_probe PRIVATE update_core update_platform_${UPDATE_PLATFORM_ID})
target_compile_definitions(test_relocate PRIVATE RAM_PROBE="$<TARGET_FILE:ram_probe>")
add_dependencies(test_relocate ram_probe update-pack)
add_dependencies(test_relocate_p2 update-pack)
add_dependencies(test_worker update-pack)
