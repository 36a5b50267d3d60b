// The independent AAM checker of the index tests, built into this test program too.
#include "index/tests/aam_checker.cpp"
