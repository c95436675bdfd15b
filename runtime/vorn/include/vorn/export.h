#ifndef VORN_EXPORT_H
#define VORN_EXPORT_H
// Symbols are hidden by default; everything users may name carries VORN_EXPORT.
#define VORN_EXPORT __attribute__((visibility("default")))
#endif  // VORN_EXPORT_H
