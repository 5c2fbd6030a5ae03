// The translation unit that builds the test sources' shared precompiled header (see
// tests/cpp/CMakeLists.txt); it has no code of its own.
