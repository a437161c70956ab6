#pragma once
// Scaling of one image file to a pixel size with a Lanczos filter, read back as one gray value
// per pixel (single precision, one truncation after the sum, so white gives 255). The scaler
// runs on the CPU; the device is the platform's stand-in value.

#include <memory>
#include <optional>
#include <vector>

#include "Platform/Base/Types.h"
#include "Platform/Foundation/URL.h"
#include "Platform/Imaging/Bitmap.h"
#include "Platform/Imaging/MetalDevice.h"

namespace tessaly {

class NewMetalScaleImageService {
  public:
    struct CGSize {
        double width = 0;
        double height = 0;
    };

    // Decodes the file once; a file that does not decode makes every getGray() nullopt.
    NewMetalScaleImageService(std::shared_ptr<platform::MTLDevice> device, platform::URL imageURL,
                              CGSize outputSize);
    virtual ~NewMetalScaleImageService() = default;

    // trunc(width) x trunc(height) values, rows from the top; nullopt when there is no decoded
    // image or no destination (a side below 1 after truncation, or not finite).
    std::optional<std::vector<platform::Int>> getGray();

  private:
    struct ScaleTransform {
        double scaleX, scaleY, translateX, translateY;
    };

    void configure();
    static ScaleTransform scaleTransform(const platform::Bitmap& from, const platform::Bitmap& to);
    std::optional<platform::Bitmap> scaleImage();

    platform::URL imageURL_;
    std::shared_ptr<platform::MTLDevice> device_;
    CGSize outputSize_;
    std::shared_ptr<platform::MTLDevice> commandQueue_;  // the device's queue: the device itself
    std::optional<platform::Bitmap> originalTexture_;
};

}  // namespace tessaly
