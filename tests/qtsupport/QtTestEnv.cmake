# Environment entry of test cases that run Qt code (in process, or as child
# processes, which inherit it). Qt's offscreen platform plug-in never frees
# its screen objects at exit; slow unwinding lets the suppression see the
# plug-in's frames, so that only its allocations are suppressed.
set(VX_QT_TEST_ENV
  "LSAN_OPTIONS=suppressions=${CMAKE_CURRENT_LIST_DIR}/lsan-qt.supp:fast_unwind_on_malloc=0:print_suppressions=0")
