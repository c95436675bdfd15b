#ifndef ZEB_ZEB_H
#define ZEB_ZEB_H
// Everything a user of the settings service needs.
#include "zeb/broker.h"
#include "zeb/export.h"
#include "zeb/interfaces.h"
#include "zeb/marshallers.h"
#include "zeb/text.h"
#include "zeb/values.h"
#include "zeb/version.h"
#endif  // ZEB_ZEB_H
