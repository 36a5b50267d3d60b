// The independent ISI checker of the index tests, compiled into this test program.
#include "index/tests/isi_checker.cpp"  // NOLINT
