// The pictures printers show of a job (the GOO previews, the SL1 thumbnails), drawn once by the
// plate's 3D preview renderer and fitted into the size each file wants.
#pragma once

#include <cstdint>

#include "core/error.h"
#include "format/tri/tri.h"
#include "renderer/image/image.h"

namespace qv::printfile {

// The model as the 3D preview draws it (supersampled), trimmed to the model: non-premultiplied RGBA
// on a transparent background. Fails for a model that shows nothing.
Result<renderer::image::Image> PreviewPicture(const format::tri::Tris& mesh);

// The picture scaled to fit width × height with its proportions kept, centred on a transparent
// background. Fails for a size outside 1 … 4096 a side or an empty picture.
Result<renderer::image::Image> Fit(const renderer::image::Image& picture, int64_t width, int64_t height);

}  // namespace qv::printfile
