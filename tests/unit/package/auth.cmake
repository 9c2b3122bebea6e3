update_unit_test(test_auth auth_test.cpp pack_auth_test.cpp)
# Some cases build and sign packages with the host tool.
add_dependencies(test_auth update-pack)
update_unit_test(test_proof proof_test.cpp RECORDER nand8)
