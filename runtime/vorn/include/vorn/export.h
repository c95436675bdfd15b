#ifndef VORN_EXPORT_H
#define VORN_EXPORT_H
// Symbols are hidden by default; everything users may name carries VORN_EXPORT.
#define VORN_EXPORT __attribute__((visibility("default")))
// A member of an exported class that only the runtime's own tests reach (they
// link the runtime's objects directly).
#define VORN_INTERNAL __attribute__((visibility("hidden")))
// The test seams live in libzeb-testing (CMake target zeb::testing).
#if defined(ZEB_BUILDING_TESTING)
#define VORN_TESTING_EXPORT __attribute__((visibility("default")))
#else
#define VORN_TESTING_EXPORT
#endif
#endif  // VORN_EXPORT_H
