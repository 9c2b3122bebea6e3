update_unit_test(test_platform platform_test.cpp)
update_unit_test(test_platform_p3 platform_p3_test.cpp PLATFORM 3)
# The recorder's profiles against the tables, read by the recorder's own
# parser after its tool has expanded them.
update_unit_test(test_platform_sim_profiles sim_profiles_test.cpp ${PROJECT_SOURCE_DIR}/sim/profile.c)
target_include_directories(test_platform_sim_profiles PRIVATE ${PROJECT_SOURCE_DIR}/sim)
target_compile_definitions(test_platform_sim_profiles PRIVATE RECORDER_PROFILE_TOOL="$<TARGET_FILE:recorder-profile>")
add_dependencies(test_platform_sim_profiles recorder-profile)
