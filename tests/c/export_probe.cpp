// A C++ function made visible on purpose. It is linked, with the whole
// internal archive, into a copy of the library that has no version script:
// the export check must name it (and the C++ symbols the archive leaks).
namespace torva::test {

[[gnu::visibility("default")]] int export_probe() { return 1; }

} // namespace torva::test
