// SPDX-License-Identifier: Apache-2.0
#include "bus/object.h"

namespace vimo::softmodule {

Result<bus::Slot> AddObject(sd_bus* bus, const bus::Object& object, const sd_bus_vtable* table,
                            void* self)
{
    sd_bus_slot* raw = nullptr;
    const int r = sd_bus_add_object_vtable(bus, &raw, object.path, object.interface, table, self);
    bus::Slot slot(raw);
    if (r < 0)
        return std::unexpected(
            bus::SystemError((std::string("register ") + object.path).c_str(), r));
    return slot;
}

}  // namespace vimo::softmodule
