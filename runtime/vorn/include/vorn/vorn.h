#ifndef VORN_VORN_H
#define VORN_VORN_H
#include "vorn/after_answer.h"
#include "vorn/binding.h"
#include "vorn/byte_stream.h"
#include "vorn/call_outcome.h"
#include "vorn/caller.h"
#include "vorn/codec.h"
#include "vorn/connect_error.h"
#include "vorn/connection_handler.h"
#include "vorn/connector.h"
#include "vorn/deferred_reply.h"
#include "vorn/memory_trim.h"
#include "vorn/marshallers.h"
#include "vorn/remote_object.h"
#include "vorn/result.h"
#include "vorn/server_info.h"
#endif  // VORN_VORN_H
