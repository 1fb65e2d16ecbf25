// SPDX-License-Identifier: MIT
// The contact sheet as a PNG image, drawn with cairo: the grid, each
// thumbnail scaled into its box, the name and capture time under it (see
// contact_sheet.h for the geometry). Built only where cairo is.
#include <cairo.h>

#include <memory>

#include "cli/sheet/contact_sheet.h"

namespace kamvio::cli {
namespace {

using Surface = std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)>;
using Context = std::unique_ptr<cairo_t, decltype(&cairo_destroy)>;

// Text centred on x, its line's top at `top` (16-pixel lines, 12-pixel type).
void CentredText(cairo_t* cr, const std::string& text, double x, double top) {
  // Measured and drawn from the same string. Plain ASCII is also valid UTF-8, which cairo needs:
  // bad UTF-8 would put the context into an error state.
  const std::string shown = Printable(text);
  cairo_text_extents_t extents;
  cairo_text_extents(cr, shown.c_str(), &extents);
  // cairo places text by its baseline, here 12 pixels below the line's top. Text 60 wide centred
  // on 104 starts at 74.
  cairo_move_to(cr, x - extents.x_advance / 2, top + 12);
  cairo_show_text(cr, shown.c_str());
}

// The thumbnail's red-green-blue pixels as a cairo image (xRGB, native order).
Surface ThumbnailSurface(const qxkamvio::Thumbnail& t) {
  Surface surface(cairo_image_surface_create(CAIRO_FORMAT_RGB24, t.width, t.height), cairo_surface_destroy);
  // cairo returns a surface in an error state, not null, when creation fails. The caller checks
  // the status again and draws the grey box instead.
  if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) return surface;
  // cairo requires a flush before its pixels are written directly and mark_dirty afterwards;
  // without them it may work from stale content.
  cairo_surface_flush(surface.get());
  unsigned char* data = cairo_image_surface_get_data(surface.get());
  const int stride = cairo_image_surface_get_stride(surface.get());
  for (int y = 0; y < t.height; ++y) {
    // cairo may pad its rows, so the row start comes from the stride, while the thumbnail's own
    // rows are packed at three bytes a pixel.
    auto* row = reinterpret_cast<uint32_t*>(data + static_cast<size_t>(stride) * y);
    const uint8_t* p = t.rgb.data() + static_cast<size_t>(3) * t.width * y;
    // Red goes into bits 16 to 23 and blue into the lowest byte: 255, 128, 0 becomes 0xFF8000. The
    // top byte is unused in this format.
    for (int x = 0; x < t.width; ++x, p += 3) row[x] = uint32_t{p[0]} << 16 | uint32_t{p[1]} << 8 | p[2];
  }
  cairo_surface_mark_dirty(surface.get());
  return surface;
}

// Where the PNG goes, and who hears how much has.
struct Sink {
  std::FILE* out;
  // A reference, so the sink must not outlive the function given to WriteSheetPng.
  const std::function<void(uint64_t)>& written;
  uint64_t bytes;
};

// cairo calls this for successive pieces of the PNG. A short write returns an error, which ends
// the encoding and comes back as the status of the stream call. The callback gets the running
// total: pieces of 8 and 100 bytes report 8, then 108.
cairo_status_t ToFile(void* closure, const unsigned char* data, unsigned int length) {
  Sink* sink = static_cast<Sink*>(closure);
  if (std::fwrite(data, 1, length, sink->out) != length) return CAIRO_STATUS_WRITE_ERROR;
  sink->bytes += length;
  if (sink->written) sink->written(sink->bytes);
  return CAIRO_STATUS_SUCCESS;
}

}  // namespace

bool SheetPngAvailable() { return true; }

bool WriteSheetPng(std::FILE* out, const std::string& title, const std::vector<SheetCell>& cells,
                   std::string* error, const std::function<void(uint64_t)>& written) {
  const SheetLayout layout = LayOut(cells);
  const SheetSize size = layout.size;
  if (size.width <= 0) {
    *error = "no pictures to draw";
    return false;
  }
  // SheetGeometry limits a plain grid, but headings and part-empty rows can push the height past
  // it. Refused here, before anything is written to `out`.
  if (size.height > kSheetMaxSide) {
    *error = "the sheet would be " + std::to_string(size.height) + " pixels tall, more than an image can be; " +
             "make pages with a page number in the name (-o sheet-%03d.png)";
    return false;
  }
  // No status check is needed yet: a context on a failed surface is itself in error, its drawing
  // calls do nothing, and the check after the loop reports it.
  Surface sheet(cairo_image_surface_create(CAIRO_FORMAT_RGB24, size.width, size.height), cairo_surface_destroy);
  Context cr(cairo_create(sheet.get()), cairo_destroy);
  // A new surface starts out black, so the white ground has to be painted.
  cairo_set_source_rgb(cr.get(), 1, 1, 1);
  cairo_paint(cr.get());

  cairo_select_font_face(cr.get(), "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_BOLD);
  cairo_set_font_size(cr.get(), 16);
  cairo_set_source_rgb(cr.get(), 0.13, 0.13, 0.13);
  cairo_move_to(cr.get(), kSheetMargin, kSheetTitle / 2.0 + 6);
  cairo_show_text(cr.get(), Printable(title).c_str());

  cairo_set_font_size(cr.get(), 13);
  cairo_set_source_rgb(cr.get(), 0.27, 0.27, 0.27);
  for (const SheetLayout::Heading& h : layout.headings) {
    cairo_move_to(cr.get(), kSheetMargin, h.y + kSheetHeading / 2.0 + 5);
    cairo_show_text(cr.get(), Printable(h.text).c_str());
  }

  cairo_select_font_face(cr.get(), "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
  cairo_set_font_size(cr.get(), 12);
  for (size_t i = 0; i < cells.size(); ++i) {
    const SheetCell& cell = cells[i];
    const double left = layout.cells[i].x;
    const double top = layout.cells[i].y;
    const double centre = left + kCellWidth / 2.0;
    const ThumbBox box = ThumbnailBox(layout.cells[i], cell);
    const qxkamvio::Thumbnail& t = cell.thumbnail;
    // A null surface stands for no thumbnail and leads to the grey box with the note.
    Surface picture = t.width > 0 ? ThumbnailSurface(t) : Surface(nullptr, cairo_surface_destroy);
    if (picture && cairo_surface_status(picture.get()) == CAIRO_STATUS_SUCCESS) {
      // Save and restore keep this cell's clip, shift and scale away from the text below and from
      // later cells.
      cairo_save(cr.get());
      cairo_rectangle(cr.get(), box.x, box.y, box.width, box.height);
      // Needed because of the padded edges set below: without the clip, the paint would spread the
      // edge pixels over the whole sheet.
      cairo_clip(cr.get());
      cairo_translate(cr.get(), box.x, box.y);
      // The two axes scale separately, which undoes a squeezed portrait: a 160 x 120 thumbnail in
      // a 90 x 120 box scales by 0.5625 across and 1 down.
      cairo_scale(cr.get(), box.width / t.width, box.height / t.height);
      // Set after the shift and scale, because cairo ties a source to the coordinates in force
      // when it is set.
      cairo_set_source_surface(cr.get(), picture.get(), 0, 0);
      // Edges padded with the edge pixels, not with black, when scaled up.
      cairo_pattern_set_extend(cairo_get_source(cr.get()), CAIRO_EXTEND_PAD);
      cairo_pattern_set_filter(cairo_get_source(cr.get()), CAIRO_FILTER_GOOD);
      cairo_paint(cr.get());
      cairo_restore(cr.get());
    } else {
      cairo_set_source_rgb(cr.get(), 0.87, 0.87, 0.87);
      cairo_rectangle(cr.get(), box.x, box.y, box.width, box.height);
      cairo_fill(cr.get());
      cairo_set_source_rgb(cr.get(), 0.33, 0.33, 0.33);
      // Half the 16-pixel line is taken off so that the note sits in the middle of the box.
      CentredText(cr.get(), cell.note, centre, box.y + box.height / 2 - 8);
    }
    // Set anew for each cell, since the time line and the note leave other greys behind.
    cairo_set_source_rgb(cr.get(), 0.13, 0.13, 0.13);
    CentredText(cr.get(), cell.name, centre, top + kNameTop);
    cairo_set_source_rgb(cr.get(), 0.4, 0.4, 0.4);
    CentredText(cr.get(), cell.captured.empty() ? "time unknown" : cell.captured, centre, top + kTimeTop);
  }
  // A context keeps its first error, so this one check covers the drawing calls above, still
  // before any output.
  if (cairo_status(cr.get()) != CAIRO_STATUS_SUCCESS) {
    *error = std::string("cannot draw the sheet: ") + cairo_status_to_string(cairo_status(cr.get()));
    return false;
  }
  cairo_surface_flush(sheet.get());
  Sink sink{out, written, 0};
  // A failure here can come after part of the PNG has already gone to `out`.
  const cairo_status_t status = cairo_surface_write_to_png_stream(sheet.get(), ToFile, &sink);
  if (status != CAIRO_STATUS_SUCCESS) {
    *error = std::string("cannot write PNG: ") + cairo_status_to_string(status);
    return false;
  }
  return true;
}

}  // namespace kamvio::cli
