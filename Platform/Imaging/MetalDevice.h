#pragma once
// Stand-in of a GPU device value. Scaling runs on the CPU; the device only names itself.

#include <memory>
#include <string>

namespace platform {

struct MTLDevice {
    std::string name;
};

// The one default device, "CPU Lanczos".
std::shared_ptr<MTLDevice> MTLCreateSystemDefaultDevice();

}  // namespace platform
