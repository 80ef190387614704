// A run-time library for the loader tests: answers which of the two builds it is.
extern "C" int kivo_test_library_id() { return KIVO_TEST_LIB_ID; }
