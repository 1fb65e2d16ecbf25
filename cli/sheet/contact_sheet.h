// SPDX-License-Identifier: MIT
// The contact sheet: a grid of a card's thumbnails, each with its file name
// and capture time under it, as a PNG image (drawn with cairo, where the
// build has it) or as one self-contained HTML page (thumbnails embedded as
// PNG data: URIs). Both share one geometry, so a browser shows the page as
// the image looks. Names come from the camera and are not trusted: they are
// cut to printable ASCII before they are drawn or written into HTML.
#ifndef KAMVIO_CLI_CONTACT_SHEET_H
#define KAMVIO_CLI_CONTACT_SHEET_H

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "QxKamvio.hpp"

namespace kamvio::cli {

// One picture of the sheet.
struct SheetCell {
  std::string name;      // the camera's file name, as listed
  std::string folder;    // its camera folder ("DCIM/100KAMVI"): a heading where it changes
  std::string captured;  // "2024-05-01 12:00:01", or "" when unknown
  qxkamvio::Thumbnail thumbnail;  // width 0: none; `note` says why
  std::string note;               // "not a picture", "no thumbnail"
  // The picture's own size when the camera gives it: the thumbnail is drawn
  // in that shape (a camera's thumbnail of a portrait is squeezed into a
  // landscape frame). 0: the thumbnail's shape.
  int pictureWidth = 0, pictureHeight = 0;
};

// The thumbnails of `paths` (camera paths), one cell each, in order, named by
// the path's last part; `step(done)` after each. A thumbnail the camera
// cannot give leaves its cell with a note: "not a picture" (the camera's
// answer for a file that is none) is no failure, anything else counts in
// *failed. Throws qxkamvio::CameraError when the camera stops answering;
// returns early, with fewer cells, when `stop()` says so.
std::vector<SheetCell> FetchThumbnails(const qxkamvio::Session& session, const std::vector<std::string>& paths,
                                       const std::function<void(int done)>& step,
                                       const std::function<bool()>& stop, int* failed);

// The geometry, in pixels: cells of kCellWidth x kCellHeight in rows of
// kSheetColumns below a title band, a margin all round. A card too large for
// that to stay within kSheetMaxSide pixels tall (an image side cairo can
// draw; over 1,110 files) gets more columns instead. A thumbnail is
// scaled to fit kThumbWidth x kThumbHeight (in the picture's shape, else its
// own; letterboxed) and centred
// at the top of its cell; two lines of text go under it.
inline constexpr int kSheetMargin = 12;
inline constexpr int kSheetTitle = 36;
inline constexpr int kSheetColumns = 6;
inline constexpr int kSheetMaxSide = 32767;
inline constexpr int kCellWidth = 184;
inline constexpr int kCellHeight = 176;
inline constexpr int kThumbWidth = 160;
inline constexpr int kThumbHeight = 120;
// Within a cell: the top of the thumbnail area and of the two 16-pixel text
// lines.
inline constexpr int kThumbTop = 8;
inline constexpr int kNameTop = kThumbTop + kThumbHeight + 6;
inline constexpr int kTimeTop = kNameTop + 16;

// A sheet of several folders gives each a heading band of kSheetHeading
// pixels over its first row, and starts each folder on a row of its own.
inline constexpr int kSheetHeading = 24;

struct SheetSize {
  int columns = 0, rows = 0, width = 0, height = 0;
};
SheetSize SheetGeometry(int cells);

// A box: left, top, width, height.
struct ThumbBox {
  double x = 0, y = 0, width = 0, height = 0;
};
// Where everything goes: each cell's box, and the folders' headings.
struct SheetLayout {
  SheetSize size;
  std::vector<ThumbBox> cells;
  struct Heading {
    double y = 0;
    std::string text;
  };
  std::vector<Heading> headings;  // none when the sheet shows one folder
};
SheetLayout LayOut(const std::vector<SheetCell>& cells);
// The thumbnail's box within the cell whose box is `cell`.
ThumbBox ThumbnailBox(const ThumbBox& cell, const SheetCell& c);

// Printable ASCII only: any other byte becomes '?'.
std::string Printable(const std::string& text);
// Printable(text) with & < > " ' as character references.
std::string EscapeHtml(const std::string& text);

// The page, whole. `title` is plain text (escaped here). The cells flow in
// rows as wide as the window; at the image's width (or wider) the first row
// is where the image has it.
std::string SheetHtml(const std::string& title, const std::vector<SheetCell>& cells);

// Whether this build draws PNG sheets (it does when cairo is there).
bool SheetPngAvailable();
// Writes the sheet as a PNG image; false with *error when it cannot.
// `written(bytes)` after each piece of the PNG goes out, when given.
bool WriteSheetPng(std::FILE* out, const std::string& title, const std::vector<SheetCell>& cells,
                   std::string* error, const std::function<void(uint64_t)>& written = nullptr);

}  // namespace kamvio::cli

#endif
