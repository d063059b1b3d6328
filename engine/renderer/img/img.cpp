#include "renderer/img/img.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "compress/compress.h"
#include "core/fd.h"
#include "mlog/mlog.h"
#include "renderer/img/stb.h"
#include "renderer/png/png.h"

namespace qv::renderer::img {

namespace {

Error osError(const std::string& op, const std::string& path, int err) {
  return Error(op + " " + path + ": " + std::strerror(err));
}

Error writeAll(int fd, const uint8_t* p, size_t n, const std::string& path) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return osError("write", path, errno);
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return Ok();
}

// A 4096-byte write buffer; writes of at least a whole buffer go straight to the file.
class BufferedWriter {
 public:
  BufferedWriter(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

  Error write(const uint8_t* p, size_t n) {
    while (n > 0) {
      if (used_ == 0 && n >= sizeof buf_) return writeAll(fd_, p, n, path_);
      size_t take = std::min(n, sizeof buf_ - used_);
      std::memcpy(buf_ + used_, p, take);
      used_ += take;
      p += take;
      n -= take;
      if (used_ == sizeof buf_)
        if (Error e = flush()) return e;
    }
    return Ok();
  }

  Error flush() {
    Error e = writeAll(fd_, buf_, used_, path_);
    used_ = 0;
    return e;
  }

 private:
  int fd_;
  std::string path_;
  uint8_t buf_[4096];
  size_t used_ = 0;
};

Result<std::vector<uint8_t>> readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return osError("open", path, errno);
  core::FileDescriptor f(fd);
  std::vector<uint8_t> data;
  uint8_t buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return osError("read", path, errno);
    }
    if (n == 0) break;
    data.insert(data.end(), buf, buf + n);
  }
  return data;
}

// ---- stb_image: JPEG, GIF (first frame), BMP -------------------------------------------------

Error tooLarge(const char* format, uint64_t w, uint64_t h, uint64_t maxPixels) {
  return Error(std::string(format) + ": image of " + std::to_string(w) + "x" + std::to_string(h) +
               " pixels, more than " + std::to_string(maxPixels));
}

Result<image::Image> decodeStb(std::span<const uint8_t> data, const char* format, uint64_t maxPixels) {
  auto info = stb::Probe(data);
  if (!info.ok()) return Error(std::string(format) + ": " + info.err.message());
  const int w = info.value.Width, h = info.value.Height;
  // The header's size is checked before stb allocates for it (several buffers of the whole size for a
  // GIF). None of these formats packs more than a few thousand pixels into one byte, so a header
  // claiming far more than the file can hold is refused as well.
  const uint64_t pixels = static_cast<uint64_t>(std::max(w, 0)) * static_cast<uint64_t>(std::max(h, 0));
  if (w <= 0 || h <= 0 || pixels > maxPixels)
    return tooLarge(format, pixels ? w : 0, pixels ? h : 0, maxPixels);
  constexpr uint64_t kMaxPixelsPerByte = 8192, kAlwaysAccepted = uint64_t{1} << 20;
  if (pixels > kAlwaysAccepted && pixels / kMaxPixelsPerByte > data.size()) {
    return Error(std::string(format) + ": a file of " + std::to_string(data.size()) + " bytes cannot hold " +
                 std::to_string(w) + "x" + std::to_string(h) + " pixels");
  }
  const bool grey = info.value.Channels == 1;
  stb::Info got;
  auto px = stb::Load(data, grey ? 1 : 4, got);
  if (!px.ok()) return Error(std::string(format) + ": " + px.err.message());
  // Grey stays grey; colour without alpha is opaque RGBA; with alpha the bytes are non-premultiplied.
  const image::Model m = grey                ? image::Model::Gray
                         : got.Channels == 3 ? image::Model::RGBA
                                             : image::Model::NRGBA;
  image::Image img = image::New(m, got.Width, got.Height);
  if (px.value.size() != img.pix.size()) return Error(std::string(format) + ": decoded size mismatch");
  img.pix = std::move(px.value);
  return img;
}

// ---- libtiff, from memory --------------------------------------------------------------------

struct TiffSource {
  std::span<const uint8_t> data;
  uint64_t pos = 0;
  std::string error;
};

tmsize_t tiffRead(thandle_t h, void* buf, tmsize_t n) {
  auto* s = static_cast<TiffSource*>(h);
  if (n <= 0 || s->pos >= s->data.size()) return 0;
  const uint64_t take = std::min<uint64_t>(static_cast<uint64_t>(n), s->data.size() - s->pos);
  std::memcpy(buf, s->data.data() + s->pos, take);
  s->pos += take;
  return static_cast<tmsize_t>(take);
}
tmsize_t tiffWrite(thandle_t, void*, tmsize_t) {
  return -1;
}
toff_t tiffSeek(thandle_t h, toff_t off, int whence) {
  auto* s = static_cast<TiffSource*>(h);
  uint64_t base = whence == SEEK_CUR ? s->pos : whence == SEEK_END ? s->data.size() : 0;
  s->pos = base + off;
  return s->pos;
}
int tiffClose(thandle_t) {
  return 0;
}
toff_t tiffSize(thandle_t h) {
  return static_cast<TiffSource*>(h)->data.size();
}
int tiffMap(thandle_t, void**, toff_t*) {
  return 0;
}
void tiffUnmap(thandle_t, void*, toff_t) {}

int tiffOnError(TIFF*, void* user, const char* module, const char* fmt, va_list ap) {
  auto* s = static_cast<TiffSource*>(user);
  if (s->error.empty()) {
    char msg[512];
    std::vsnprintf(msg, sizeof msg, fmt, ap);
    s->error = std::string(module ? module : "") + ": " + msg;
  }
  return 1;
}
int tiffOnWarning(TIFF*, void*, const char*, const char*, va_list) {
  return 1;
}  // ignored

Result<image::Image> decodeTiff(std::span<const uint8_t> data, uint64_t maxPixels) {
  TiffSource src;
  src.data = data;
  std::unique_ptr<TIFFOpenOptions, void (*)(TIFFOpenOptions*)> opts(TIFFOpenOptionsAlloc(),
                                                                    TIFFOpenOptionsFree);
  TIFFOpenOptionsSetErrorHandlerExtR(opts.get(), tiffOnError, &src);
  TIFFOpenOptionsSetWarningHandlerExtR(opts.get(), tiffOnWarning, &src);
  TIFFOpenOptionsSetMaxSingleMemAlloc(opts.get(), tmsize_t{1} << 30);
  std::unique_ptr<TIFF, void (*)(TIFF*)> tif(
      TIFFClientOpenExt("memory", "rm", &src, tiffRead, tiffWrite, tiffSeek, tiffClose, tiffSize, tiffMap,
                        tiffUnmap, opts.get()),
      TIFFClose);
  if (!tif) return Error("tiff: " + (src.error.empty() ? std::string("cannot open") : src.error));
  uint32_t w = 0, h = 0;
  TIFFGetField(tif.get(), TIFFTAG_IMAGEWIDTH, &w);
  TIFFGetField(tif.get(), TIFFTAG_IMAGELENGTH, &h);
  if (w == 0 || h == 0) return Error("tiff: bad image size");
  if (static_cast<uint64_t>(w) * h > maxPixels) return tooLarge("tiff", w, h, maxPixels);
  char emsg[1024] = "";
  TIFFRGBAImage ri;
  if (!TIFFRGBAImageOK(tif.get(), emsg) || !TIFFRGBAImageBegin(&ri, tif.get(), 0, emsg))
    return Error("tiff: " + (src.error.empty() ? std::string(emsg) : src.error));
  struct End {
    TIFFRGBAImage* ri;
    ~End() { TIFFRGBAImageEnd(ri); }
  } end{&ri};
  ri.req_orientation = ORIENTATION_TOPLEFT;
  uint16_t orientation = ORIENTATION_TOPLEFT;
  TIFFGetFieldDefaulted(tif.get(), TIFFTAG_ORIENTATION, &orientation);
  const bool bottomUp = orientation == ORIENTATION_BOTRIGHT || orientation == ORIENTATION_BOTLEFT ||
                        orientation == ORIENTATION_RIGHTBOT || orientation == ORIENTATION_LEFTBOT;
  // Decoded a band of rows at a time into an image that grows with each band, so a small file that
  // claims a large image fails at its first missing band instead of after allocating the whole size.
  const uint32_t band = static_cast<uint32_t>(std::clamp<uint64_t>((uint64_t{1} << 22) / w, 1, h));
  std::vector<uint32_t> raster(static_cast<size_t>(w) * band);
  image::Image img;
  img.model = image::Model::RGBA;
  img.width = w;
  img.height = h;
  img.stride = int64_t{4} * w;
  std::vector<uint8_t> pix;
  for (uint32_t row = 0; row < h; row += band) {
    const uint32_t n = std::min(band, h - row);
    ri.row_offset = static_cast<int>(row);
    ri.col_offset = 0;
    if (!TIFFRGBAImageGet(&ri, raster.data(), w, n))
      return Error("tiff: " + (src.error.empty() ? std::string("cannot decode") : src.error));
    if (pix.empty()) pix.reserve(static_cast<size_t>(img.stride) * std::min<uint32_t>(h, 4 * band));
    // Bottom-up files come in bands whose rows are already turned: the band goes to the mirrored place.
    const uint32_t at = bottomUp ? h - row - n : row;
    if (pix.size() < static_cast<size_t>(img.stride) * (at + n))
      pix.resize(static_cast<size_t>(img.stride) * (bottomUp ? h : at + n));
    // libtiff gives premultiplied colour: an RGBA image.
    uint8_t* d = pix.data() + static_cast<size_t>(img.stride) * at;
    for (size_t i = 0; i < static_cast<size_t>(w) * n; ++i) {
      const uint32_t v = raster[i];
      *d++ = static_cast<uint8_t>(TIFFGetR(v));
      *d++ = static_cast<uint8_t>(TIFFGetG(v));
      *d++ = static_cast<uint8_t>(TIFFGetB(v));
      *d++ = static_cast<uint8_t>(TIFFGetA(v));
    }
  }
  img.pix = std::move(pix);
  return img;
}

// ---- registry --------------------------------------------------------------------------------

struct Format {
  std::string name, magic;
  DecodeFn decode;
};

struct Registry {
  std::shared_mutex mu;
  std::vector<Format> formats;
};

Registry& registry() {
  static Registry r;
  static std::once_flag builtins;
  std::call_once(builtins, [] {
    auto add = [](std::string name, std::string magic, DecodeFn fn) {
      r.formats.push_back({std::move(name), std::move(magic), std::move(fn)});
    };
    add("png", std::string(png::Signature),
        [](std::span<const uint8_t> d, uint64_t max) { return png::Decode(d, max); });
    add("jpeg", "\xff\xd8",
        [](std::span<const uint8_t> d, uint64_t max) { return decodeStb(d, "jpeg", max); });
    add("gif", "GIF87a", [](std::span<const uint8_t> d, uint64_t max) { return decodeStb(d, "gif", max); });
    add("gif", "GIF89a", [](std::span<const uint8_t> d, uint64_t max) { return decodeStb(d, "gif", max); });
    add("bmp", "BM", [](std::span<const uint8_t> d, uint64_t max) -> Result<image::Image> {
      // stb_image reads past the end of a BMP as zeros; a file shorter than its header's size is cut off.
      const uint64_t declared =
          d.size() >= 6 ? uint64_t(d[2]) | uint64_t(d[3]) << 8 | uint64_t(d[4]) << 16 | uint64_t(d[5]) << 24
                        : 0;
      if (d.size() < 6 || declared > d.size()) return Error("bmp: unexpected end of file");
      return decodeStb(d, "bmp", max);
    });
    add("tiff", std::string("II*\0", 4), decodeTiff);
    add("tiff", std::string("MM\0*", 4), decodeTiff);
    add("tiff", std::string("II+\0", 4), decodeTiff);
    add("tiff", std::string("MM\0+", 4), decodeTiff);
  });
  return r;
}

bool matches(std::span<const uint8_t> data, const std::string& magic) {
  if (data.size() < magic.size()) return false;
  for (size_t i = 0; i < magic.size(); ++i)
    if (magic[i] != '?' && static_cast<uint8_t>(magic[i]) != data[i]) return false;
  return true;
}

}  // namespace

void RegisterFormat(const std::string& name, const std::string& magic, DecodeFn decode) {
  Registry& r = registry();
  std::unique_lock lk(r.mu);
  r.formats.push_back({name, magic, std::move(decode)});
}

Result<Decoded> Decode(std::span<const uint8_t> data, uint64_t maxPixels) {
  Registry& r = registry();
  DecodeFn fn;
  std::string name;
  {
    std::shared_lock lk(r.mu);
    for (const auto& f : r.formats)
      if (matches(data, f.magic)) {
        fn = f.decode;
        name = f.name;
        break;
      }
  }
  if (!fn) return Error("image: unknown format");
  try {
    auto res = fn(data, maxPixels);
    if (!res.ok()) return res.err;
    return Decoded{std::move(res.value), name};
  } catch (const std::exception& e) {
    return Error(name + ": " + e.what());
  }
}

Result<image::Image> LoadPix(const std::string& file, uint64_t maxPixels) {
  auto data = readFile(file);
  if (!data.ok()) return data.err;
  auto d = Decode(data.value, maxPixels);
  if (!d.ok()) return d.err;
  if (d.value.image.model == image::Model::RGBA) return std::move(d.value.image);
  mlog::Add("IMG", mlog::Level::Warning, "Image converted to RGBA");
  return image::ToRGBA(d.value.image);
}

// The largest layer file kept whole for the packing spool.
constexpr size_t spoolLimit = size_t{64} << 20;

namespace {

// Writes filePath + ".tmp" through `fill` and renames it to filePath (see SaveToPngFile). `fill`
// writes the bytes and may hand the open file to a spool before it is closed.
template <class Fill>
Error writeThenRename(const std::string& filePath, Fill&& fill) {
  const std::string tmp = filePath + ".tmp";
  int fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return osError("open", tmp, errno);
  core::FileDescriptor f(fd);
  BufferedWriter bw(fd, tmp);
  if (Error e = fill(bw, fd)) return e;
  if (f.Close() != 0) return osError("close", tmp, errno);
  // Renaming over an existing file makes ext4 start writing the new file out at once, and removing
  // the plate folder later waits for those writes (a hollowed plate rewrites most of its layers:
  // seconds per plate). Exchanging the two names, then removing the old file, keeps filePath
  // complete at every moment without that flush. A plain rename where there is no regular file to
  // replace or the file system cannot exchange names.
  struct stat st;
  if (::lstat(filePath.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
      ::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, filePath.c_str(), RENAME_EXCHANGE) == 0) {
    (void)::unlink(tmp.c_str());  // the old file; left over, it is truncated by the next save here
    return Ok();
  }
  if (::rename(tmp.c_str(), filePath.c_str()) != 0)
    return Error("rename " + tmp + " " + filePath + ": " + std::strerror(errno));
  return Ok();
}

}  // namespace

Error SaveToPngFile(const std::string& filePath, const image::Image& image, const png::UniformRows* uniform,
                    compress::Spool* spool) {
  return writeThenRename(filePath, [&](BufferedWriter& bw, int fd) -> Error {
    png::Encoder enc{png::BestSpeed, nullptr, uniform};
    // With a spool the file is also kept whole in memory (up to spoolLimit bytes) and handed to the
    // spool, which compresses it here in the writer's own thread.
    compress::Spool* keep = spool;
    std::vector<uint8_t> whole;
    if (keep != nullptr) whole.reserve(size_t{256} << 10);
    auto write = [&](const uint8_t* p, size_t n) -> Error {
      if (keep != nullptr) {
        if (whole.size() + n <= spoolLimit) {
          whole.insert(whole.end(), p, p + n);
          return Ok();
        }
        keep = nullptr;  // too large to hold: written through as usual, packed the usual way
        if (Error e = bw.write(whole.data(), whole.size())) return e;
      }
      return bw.write(p, n);
    };
    if (Error e = enc.Encode(write, image)) return e;
    if (keep != nullptr) {
      if (Error e = bw.write(whole.data(), whole.size())) return e;
    }
    if (Error e = bw.flush()) return e;
    // A stream that cannot be spooled only means the packer compresses this file itself.
    if (keep != nullptr) (void)keep->Put(fd, whole);
    return Ok();
  });
}

Error SaveLayerFile(const std::string& filePath, std::span<const uint8_t> png, compress::Spool* spool) {
  return writeThenRename(filePath, [&](BufferedWriter& bw, int fd) -> Error {
    if (Error e = bw.write(png.data(), png.size())) return e;
    if (Error e = bw.flush()) return e;
    // A stream that cannot be spooled only means the packer compresses this file itself.
    if (spool != nullptr && png.size() <= spoolLimit) (void)spool->Put(fd, png);
    return Ok();
  });
}

Error SaveRunsToPngFile(const std::string& filePath, const png::RunImage& runs, compress::Spool* spool,
                        png::EncoderBufferPool* buffers) {
  std::vector<uint8_t> file;  // a combined layer's file is small: written whole once encoded
  const png::Encoder enc{png::BestSpeed, buffers};
  if (Error e = enc.EncodeRuns(
          [&](const uint8_t* p, size_t n) {
            file.insert(file.end(), p, p + n);
            return Ok();
          },
          runs))
    return e;
  return SaveLayerFile(filePath, file, spool);
}

Result<png::RunImage> LoadRuns(const std::string& file, uint64_t maxPixels) {
  auto data = readFile(file);
  if (!data.ok()) return data.err;
  const auto& bytes = data.value;
  if (bytes.size() >= png::Signature.size() &&
      std::memcmp(bytes.data(), png::Signature.data(), png::Signature.size()) == 0)
    return png::DecodeRuns(bytes, maxPixels);
  auto d = Decode(bytes, maxPixels);
  if (!d.ok()) return d.err;
  if (d.value.image.model != image::Model::RGBA) d.value.image = image::ToRGBA(d.value.image);
  return png::RunsOf(d.value.image);
}

Error SavePNG(const std::string& path, const image::Image& image) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return osError("open", path, errno);
  core::FileDescriptor f(fd);
  BufferedWriter bw(fd, path);
  if (Error e = png::Encode([&](const uint8_t* p, size_t n) { return bw.write(p, n); }, image)) return e;
  if (Error e = bw.flush()) return e;
  if (f.Close() != 0) return osError("close", path, errno);
  return Ok();
}

namespace detail {
void WaitFor(const std::string& path, const std::function<void()>& sleep, int limit) {
  for (int sleeps = 0;; ++sleeps) {
    std::error_code ec;
    if (std::filesystem::exists(path, ec)) return;
    if (sleeps == limit) break;
    sleep();
  }
  mlog::Add("Image", mlog::Level::Error, "Break wait limit");
}
}  // namespace detail

void WaitFor(const std::string& path) {
  detail::WaitFor(
      path, [] { std::this_thread::sleep_for(std::chrono::milliseconds(100)); }, 999);
}

}  // namespace qv::renderer::img
