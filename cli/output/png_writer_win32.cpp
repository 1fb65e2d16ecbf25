// SPDX-License-Identifier: MIT
// PNG output on Windows through Windows Imaging Component's PNG encoder
// (Debian has no libpng for the cross build; Windows and Wine have WIC).
// The image is encoded into memory, then written to the stream whole.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <objbase.h>
#include <wincodec.h>

#include <vector>

#include "cli/output/png_writer.h"

namespace kamvio::cli {
namespace {

// Owns one COM reference and releases it at the end of the scope. Copying is off because two
// owners would release the same reference twice. Out() hands the creating call the address to fill
// and does not release a pointer already held, so use it once per object.
template <typename T>
class Com {
 public:
  Com() = default;
  ~Com() {
    if (p_ != nullptr) p_->Release();
  }
  Com(const Com&) = delete;
  Com& operator=(const Com&) = delete;
  T** Out() { return &p_; }
  T* operator->() const { return p_; }
  T* get() const { return p_; }

 private:
  T* p_ = nullptr;
};

// Joins the multithreaded apartment for a scope, unless this thread is in
// one already (RPC_E_CHANGED_MODE: another kind, in which WIC works too).
class ComScope {
 public:
  ComScope() : hr_(CoInitializeEx(nullptr, COINIT_MULTITHREADED)) {}
  ~ComScope() {
    // Only a successful CoInitializeEx has to be balanced. After RPC_E_CHANGED_MODE this scope
    // added nothing, and uninitializing would undo the initialization someone else made on this
    // thread.
    if (SUCCEEDED(hr_)) CoUninitialize();
  }
  ComScope(const ComScope&) = delete;
  ComScope& operator=(const ComScope&) = delete;
  bool ok() const { return SUCCEEDED(hr_) || hr_ == RPC_E_CHANGED_MODE; }

 private:
  HRESULT hr_;
};

bool Encode(int width, int height, const uint8_t* rgb, std::vector<uint8_t>* png, HRESULT* hr) {
  // These are destroyed in reverse order when Encode returns, which is before the caller's
  // ComScope ends; COM must still be initialized when they are released.
  Com<IWICImagingFactory> factory;
  Com<IStream> stream;
  Com<IWICBitmapEncoder> encoder;
  Com<IWICBitmapFrameEncode> frame;
  Com<IPropertyBag2> options;
  const UINT stride = static_cast<UINT>(width) * 3;
  // WIC's 24-bit format is blue, green, red.
  std::vector<BYTE> bgr(static_cast<size_t>(stride) * static_cast<size_t>(height));
  // A pixel stored as 10, 20, 30 in rgb becomes 30, 20, 10 here.
  for (size_t i = 0; i < bgr.size(); i += 3) {
    bgr[i] = rgb[i + 2];
    bgr[i + 1] = rgb[i + 1];
    bgr[i + 2] = rgb[i];
  }
  WICPixelFormatGUID format = GUID_WICPixelFormat24bppBGR;
  // The chain stops at the first failing step and *hr keeps that step's code. The order is fixed:
  // the encoder needs its stream before it can make a frame, the frame its size and format before
  // pixels, and the frame is committed before the encoder. SetPixelFormat may succeed yet hand
  // back another format, hence the GUID comparison. TRUE makes the stream free its memory on the
  // last release, so nothing here calls GlobalFree.
  const bool ok =
      SUCCEEDED(*hr = CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_IWICImagingFactory,
                                       reinterpret_cast<void**>(factory.Out()))) &&
      SUCCEEDED(*hr = CreateStreamOnHGlobal(nullptr, TRUE, stream.Out())) &&
      SUCCEEDED(*hr = factory->CreateEncoder(GUID_ContainerFormatPng, nullptr, encoder.Out())) &&
      SUCCEEDED(*hr = encoder->Initialize(stream.get(), WICBitmapEncoderNoCache)) &&
      SUCCEEDED(*hr = encoder->CreateNewFrame(frame.Out(), options.Out())) &&
      SUCCEEDED(*hr = frame->Initialize(options.get())) &&
      SUCCEEDED(*hr = frame->SetSize(static_cast<UINT>(width), static_cast<UINT>(height))) &&
      SUCCEEDED(*hr = frame->SetPixelFormat(&format)) && IsEqualGUID(format, GUID_WICPixelFormat24bppBGR) &&
      SUCCEEDED(*hr = frame->WritePixels(static_cast<UINT>(height), stride, static_cast<UINT>(bgr.size()), bgr.data())) &&
      SUCCEEDED(*hr = frame->Commit()) && SUCCEEDED(*hr = encoder->Commit());
  if (!ok) return false;
  HGLOBAL memory = nullptr;
  STATSTG facts {};
  // The length comes from Stat because the memory block can be larger than the PNG in it.
  if (FAILED(*hr = GetHGlobalFromStream(stream.get(), &memory)) || FAILED(*hr = stream->Stat(&facts, STATFLAG_NONAME))) {
    return false;
  }
  const uint8_t* bytes = static_cast<const uint8_t*>(GlobalLock(memory));
  if (bytes == nullptr) return false;
  // Copied while the block is locked, since the memory goes away with the stream.
  png->assign(bytes, bytes + facts.cbSize.QuadPart);
  GlobalUnlock(memory);
  return true;
}

}  // namespace

bool EncodeRgbPng(int width, int height, const uint8_t* rgb, std::vector<uint8_t>* png, std::string* error) {
  if (width <= 0 || height <= 0) {
    *error = "empty image";
    return false;
  }
  ComScope com;
  HRESULT hr = S_OK;
  if (!com.ok() || !Encode(width, height, rgb, png, &hr)) {
    char code[16];
    std::snprintf(code, sizeof code, "0x%08lx", static_cast<unsigned long>(hr));
    *error = std::string("cannot encode PNG: the Windows Imaging Component's encoder failed (") + code + ")";
    return false;
  }
  return true;
}

bool WriteRgbPng(std::FILE* out, int width, int height, const uint8_t* rgb, std::string* error) {
  std::vector<uint8_t> png;
  // Encoding comes first and in full, so a failure there leaves the output stream untouched.
  if (!EncodeRgbPng(width, height, rgb, &png, error)) return false;
  // A full count means only that the stream took the bytes; they may still sit in its buffer until
  // the caller flushes or closes it.
  if (std::fwrite(png.data(), 1, png.size(), out) != png.size()) {
    *error = "cannot write PNG";
    return false;
  }
  return true;
}

}  // namespace kamvio::cli
