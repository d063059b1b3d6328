/*
 * Storage for the progress value and the mutex guarding it.
 */
#include "renderer/progress.h"

namespace qv::renderer {

int64_t LayerNumber = 0;
std::mutex Lock;

}  // namespace qv::renderer
