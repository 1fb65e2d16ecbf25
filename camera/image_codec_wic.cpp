// SPDX-License-Identifier: MIT
// The ImageCodec of the Windows build, on Windows Imaging Component (which
// Wine implements too): its JPEG decoder for the size and the pixels, its
// scaler for thumbnails, its metadata query reader for the EXIF capture time
// and its JPEG encoder for captured pictures. Debian has no mingw builds of
// libturbojpeg or libexif, and Windows has this in the box.
//
// The engine calls the codec from the thread of whichever link it serves, so
// every call joins the multithreaded COM apartment for its own duration.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <objbase.h>
#include <wincodec.h>

#include <cstring>
#include <limits>

#include "camera/image_codec.h"

namespace kamvio::camera {

namespace {

// Holds one COM interface pointer and releases it.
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
// one already.
class ComScope {
 public:
  ComScope() : hr_(CoInitializeEx(nullptr, COINIT_MULTITHREADED)) {}
  ~ComScope() {
    if (SUCCEEDED(hr_)) CoUninitialize();
  }
  ComScope(const ComScope&) = delete;
  ComScope& operator=(const ComScope&) = delete;
  // RPC_E_CHANGED_MODE: the thread is in an apartment of another kind, in
  // which WIC works as well.
  bool ok() const { return SUCCEEDED(hr_) || hr_ == RPC_E_CHANGED_MODE; }

 private:
  HRESULT hr_;
};

bool MakeFactory(Com<IWICImagingFactory>* factory) {
  return SUCCEEDED(CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER,
                                    IID_IWICImagingFactory, reinterpret_cast<void**>(factory->Out())));
}

// The first frame of a JPEG held in memory; the stream and the decoder stay
// alive with it.
struct JpegFrame {
  Com<IWICStream> stream;
  Com<IWICBitmapDecoder> decoder;
  Com<IWICBitmapFrameDecode> frame;
};

bool OpenJpeg(IWICImagingFactory* factory, const uint8_t* data, size_t size, JpegFrame* jpeg) {
  if (data == nullptr || size == 0 || size > std::numeric_limits<DWORD>::max()) return false;
  return SUCCEEDED(factory->CreateStream(jpeg->stream.Out())) &&
         SUCCEEDED(jpeg->stream->InitializeFromMemory(const_cast<BYTE*>(data), static_cast<DWORD>(size))) &&
         SUCCEEDED(factory->CreateDecoder(GUID_ContainerFormatJpeg, nullptr, jpeg->decoder.Out())) &&
         SUCCEEDED(jpeg->decoder->Initialize(jpeg->stream.get(), WICDecodeMetadataCacheOnDemand)) &&
         SUCCEEDED(jpeg->decoder->GetFrame(0, jpeg->frame.Out()));
}

// The text of an EXIF ASCII field, or false.
bool QueryText(IWICMetadataQueryReader* reader, const wchar_t* query, char* text, size_t capacity) {
  PROPVARIANT value;
  PropVariantInit(&value);
  bool found = false;
  if (SUCCEEDED(reader->GetMetadataByName(query, &value)) && value.vt == VT_LPSTR && value.pszVal != nullptr) {
    const size_t n = strnlen(value.pszVal, capacity - 1);
    std::memcpy(text, value.pszVal, n);
    text[n] = '\0';
    found = true;
  }
  PropVariantClear(&value);
  return found;
}

void SwapRedBlue(uint8_t* pixels, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    const uint8_t red = pixels[i * 3];
    pixels[i * 3] = pixels[i * 3 + 2];
    pixels[i * 3 + 2] = red;
  }
}

class WicCodec final : public ImageCodec {
 public:
  bool ReadJpegSize(const uint8_t* data, size_t size, int* width, int* height) override {
    ComScope com;
    Com<IWICImagingFactory> factory;
    JpegFrame jpeg;
    UINT w = 0, h = 0;
    if (!com.ok() || !MakeFactory(&factory) || !OpenJpeg(factory.get(), data, size, &jpeg) ||
        FAILED(jpeg.frame->GetSize(&w, &h)) || w == 0 || h == 0 || w > 0xFFFF || h > 0xFFFF) {
      return false;
    }
    *width = static_cast<int>(w);
    *height = static_cast<int>(h);
    return true;
  }

  bool ReadCaptureTime(const uint8_t* data, size_t size, std::tm* when) override {
    ComScope com;
    Com<IWICImagingFactory> factory;
    JpegFrame jpeg;
    Com<IWICMetadataQueryReader> reader;
    if (!com.ok() || !MakeFactory(&factory) || !OpenJpeg(factory.get(), data, size, &jpeg) ||
        FAILED(jpeg.frame->GetMetadataQueryReader(reader.Out()))) {
      return false;
    }
    // DateTimeOriginal in the EXIF directory, else DateTime in IFD0.
    const wchar_t* const kQueries[] = {L"/app1/ifd/exif/{ushort=36867}", L"/app1/ifd/{ushort=306}"};
    for (const wchar_t* query : kQueries) {
      char text[64];
      if (QueryText(reader.get(), query, text, sizeof text) && ParseExifDateTime(text, when)) return true;
    }
    return false;
  }

  bool DecodeScaledRgb(const uint8_t* data, size_t size, int width, int height,
                       std::vector<uint8_t>* rgb) override {
    if (width <= 0 || height <= 0 || width > 0xFFFF || height > 0xFFFF) return false;
    ComScope com;
    Com<IWICImagingFactory> factory;
    JpegFrame jpeg;
    Com<IWICFormatConverter> converter;
    Com<IWICBitmapScaler> scaler;
    if (!com.ok() || !MakeFactory(&factory) || !OpenJpeg(factory.get(), data, size, &jpeg) ||
        FAILED(factory->CreateFormatConverter(converter.Out())) ||
        FAILED(converter->Initialize(jpeg.frame.get(), GUID_WICPixelFormat24bppBGR, WICBitmapDitherTypeNone,
                                     nullptr, 0.0, WICBitmapPaletteTypeCustom)) ||
        FAILED(factory->CreateBitmapScaler(scaler.Out())) ||
        FAILED(scaler->Initialize(converter.get(), static_cast<UINT>(width), static_cast<UINT>(height),
                                  WICBitmapInterpolationModeFant))) {
      return false;
    }
    const size_t stride = static_cast<size_t>(width) * 3;
    std::vector<uint8_t> pixels(stride * static_cast<size_t>(height));
    if (FAILED(scaler->CopyPixels(nullptr, static_cast<UINT>(stride), static_cast<UINT>(pixels.size()),
                                  pixels.data()))) {
      return false;
    }
    SwapRedBlue(pixels.data(), static_cast<size_t>(width) * static_cast<size_t>(height));
    rgb->swap(pixels);
    return true;
  }

  bool EncodeJpeg(const uint8_t* rgb, int width, int height, int quality,
                  std::vector<uint8_t>* jpeg) override {
    if (rgb == nullptr || width <= 0 || height <= 0 || width > 0xFFFF || height > 0xFFFF) return false;
    const size_t stride = static_cast<size_t>(width) * 3;
    std::vector<uint8_t> bgr(rgb, rgb + stride * static_cast<size_t>(height));
    SwapRedBlue(bgr.data(), static_cast<size_t>(width) * static_cast<size_t>(height));

    ComScope com;
    Com<IWICImagingFactory> factory;
    Com<IStream> stream;
    Com<IWICBitmapEncoder> encoder;
    Com<IWICBitmapFrameEncode> frame;
    Com<IPropertyBag2> options;
    if (!com.ok() || !MakeFactory(&factory) || FAILED(CreateStreamOnHGlobal(nullptr, TRUE, stream.Out())) ||
        FAILED(factory->CreateEncoder(GUID_ContainerFormatJpeg, nullptr, encoder.Out())) ||
        FAILED(encoder->Initialize(stream.get(), WICBitmapEncoderNoCache)) ||
        FAILED(encoder->CreateNewFrame(frame.Out(), options.Out()))) {
      return false;
    }
    PROPBAG2 option{};
    option.pstrName = const_cast<LPOLESTR>(L"ImageQuality");
    VARIANT value;
    VariantInit(&value);
    value.vt = VT_R4;
    value.fltVal = static_cast<float>(quality < 1 ? 1 : (quality > 100 ? 100 : quality)) / 100.0f;
    options->Write(1, &option, &value);  // a codec without the option keeps its default

    WICPixelFormatGUID format = GUID_WICPixelFormat24bppBGR;
    if (FAILED(frame->Initialize(options.get())) ||
        FAILED(frame->SetSize(static_cast<UINT>(width), static_cast<UINT>(height))) ||
        FAILED(frame->SetPixelFormat(&format)) || !IsEqualGUID(format, GUID_WICPixelFormat24bppBGR) ||
        FAILED(frame->WritePixels(static_cast<UINT>(height), static_cast<UINT>(stride),
                                  static_cast<UINT>(bgr.size()), bgr.data())) ||
        FAILED(frame->Commit()) || FAILED(encoder->Commit())) {
      return false;
    }
    HGLOBAL memory = nullptr;
    if (FAILED(GetHGlobalFromStream(stream.get(), &memory))) return false;
    STATSTG stat{};
    if (FAILED(stream->Stat(&stat, STATFLAG_NONAME))) return false;
    const auto* bytes = static_cast<const uint8_t*>(GlobalLock(memory));
    if (bytes == nullptr) return false;
    jpeg->assign(bytes, bytes + static_cast<size_t>(stat.cbSize.QuadPart));
    GlobalUnlock(memory);
    return true;
  }
};

}  // namespace

std::unique_ptr<ImageCodec> MakeDefaultImageCodec() { return std::make_unique<WicCodec>(); }

}  // namespace kamvio::camera
