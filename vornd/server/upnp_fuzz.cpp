// SSDP answers, device descriptions and SOAP replies from a gateway.
#include <cstdint>
#include <string>

#include "vornd/server/upnp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace vornd::server::internal;
    // An empty input has no selector byte, and size - 1 would wrap.
    if (size == 0) return 0;
    // The first byte picks the parser and is not parsed itself: 4 gives 4 % 3 = 1, a device
    // description.
    std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 3) {
        case 0:
            // Longer inputs are parsed by their first 1024 bytes.
            if (auto loc = ssdpLocation(text.substr(0, 1024)); loc) (void)combineURL(*loc, "/ctl");
            break;
        case 1:
            if (auto ctl = descriptionControlURL(text); ctl)
                (void)combineURL("http://192.168.1.1:5000/desc.xml", *ctl);
            break;
        case 2:
            if (auto body = soapBody(text); body) (void)externalIPFromBody(*body);
            break;
    }
    return 0;
}
