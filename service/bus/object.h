// SPDX-License-Identifier: Apache-2.0
// Registration of one bus object of the module, shared by all of them.
#pragma once

#include "vimo/core/bus.h"
#include "vimo/error.h"

namespace vimo::softmodule {

/// Adds the object's vtable at its path; the table and `self` must outlive the slot.
Result<bus::Slot> AddObject(sd_bus* bus, const bus::Object& object, const sd_bus_vtable* table,
                            void* self);

}  // namespace vimo::softmodule
