// The independent ISI checker of the index tests, built into this test program too.
#include "index/tests/isi_checker.cpp"  // NOLINT
