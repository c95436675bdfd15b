#ifndef ZEB_ZEBX_H
#define ZEB_ZEBX_H
// Everything a user of the extended settings interface needs (library zebx:
// CMake target zeb::zebx, pkg-config zebx). The zeb module itself comes with
// it (zeb/zeb.h).
#include "zeb/zeb.h"
#include "zeb/zebx_answer_size.h"
#include "zeb/zebx_interfaces.h"
#include "zeb/zebx_level.h"
#include "zeb/zebx_types.h"
#include "zeb/zebx_async.h"
#include "zeb/zebx_watch.h"
#endif  // ZEB_ZEBX_H
