#pragma once
// The core event plugin: page listeners and page-side emits.
//   listen   {event, handler}         -> the listener's id (a number); the listener belongs
//                                        to the calling window
//   unlisten {event, eventId}         -> null
//   emit     {event, payload?}        -> null; to every listener
//   emit_to  {target, event, payload?} -> null; to the listeners of the window `target`

#include <memory>

#include "shell/plugin.h"

namespace shell::plugins {

std::unique_ptr<Plugin> event();

}  // namespace shell::plugins
