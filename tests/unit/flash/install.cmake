# The hand-over runs in a thread of its own while the test looks at the watched updater.
update_unit_test(test_install_nand8 install_nand_test.cpp handover_test.cpp RECORDER nand8 LABELS threaded)
update_unit_test(test_single_image_nand8 single_image_test.cpp RECORDER nand8)
update_unit_test(test_install_nor3 install_nor_test.cpp PLATFORM 3 RECORDER nor3)
foreach(t test_install_nand8 test_single_image_nand8 test_install_nor3)
  # /tmp/busybox and the stand-in applets lead to the built updater.
  add_dependencies(${t} update)
endforeach()
