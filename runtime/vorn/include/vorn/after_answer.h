#ifndef VORN_AFTER_ANSWER_H
#define VORN_AFTER_ANSWER_H

// Work a Receive leaves until its call has been answered.
//
// What a handler only tears down once its answer is written (the argument it
// decoded, the result it encoded) keeps the client waiting for nothing: freeing
// a thousand decoded values costs about as much as decoding them. Called from
// inside a Receive that a transport serves, DeferUntilAnswered has `run(context)`
// called on the same thread once that call's answer is on its way (the socket
// transport: written out, or handed over to be written; in-process: once
// Dispatch returns, as the caller gets it on this very thread), before the
// thread serves anything else. Called anywhere else, or when the thread
// already holds the most deferred work it keeps (8 pieces), it runs at once.
//
// `run` must not throw. A piece of work belongs to the innermost call being
// served on the thread: a call nested inside another one's Receive (the
// in-process transport) runs its own on its own return.

#include "vorn/export.h"

namespace brel::shelf::vorn {

VORN_EXPORT void DeferUntilAnswered(void (*run)(void* context) noexcept, void* context) noexcept;

}  // namespace brel::shelf::vorn

#endif  // VORN_AFTER_ANSWER_H
