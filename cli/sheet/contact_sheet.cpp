// SPDX-License-Identifier: MIT
// The contact sheet's geometry and its HTML page (see contact_sheet.h). The
// page places everything at absolute pixel positions, the same as the PNG
// image, so what a browser shows can be checked where the image has it.
#include "cli/sheet/contact_sheet.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "cli/output/png_writer.h"

namespace kamvio::cli {
namespace {

// Three bytes become four digits. A last group of one or two bytes is padded with '=', so the
// length is a multiple of four; four bytes reserve (4 + 2) / 3 * 4 = 8 characters.
std::string Base64(const std::vector<uint8_t>& bytes) {
  static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t v = uint32_t{bytes[i]} << 16 | uint32_t{bytes[i + 1]} << 8 | bytes[i + 2];
    // Cuts the 24 bits into four 6-bit digits, highest first: the bytes of "Man" make 0x4D616E and
    // give "TWFu".
    out += {kDigits[v >> 18], kDigits[v >> 12 & 63], kDigits[v >> 6 & 63], kDigits[v & 63]};
  }
  // One byte left over fills two digits, so "M" gives "TQ==". Two fill three digits and take one
  // '='. With none left, neither branch runs.
  if (i + 1 == bytes.size()) {
    const uint32_t v = uint32_t{bytes[i]} << 16;
    out += {kDigits[v >> 18], kDigits[v >> 12 & 63], '=', '='};
  } else if (i + 2 == bytes.size()) {
    const uint32_t v = uint32_t{bytes[i]} << 16 | uint32_t{bytes[i + 1]} << 8;
    out += {kDigits[v >> 18], kDigits[v >> 12 & 63], kDigits[v >> 6 & 63], '='};
  }
  return out;
}

// The library widens a 54-pixel thumbnail to 56 with two white columns; on
// a sheet they would read as a pale edge, so they are left out.
void DropWhiteColumns(qxkamvio::Thumbnail* t) {
  // The size test keeps the fixed 56-pixel row arithmetic below inside the buffer.
  if (t->width != 56 || t->rgb.size() != static_cast<size_t>(3) * 56 * t->height) return;
  for (int y = 0; y < t->height; ++y) {
    // Columns 54 and 55 of row y, six bytes in all. A single byte that is not 0xFF leaves the
    // whole thumbnail as it was.
    const uint8_t* edge = &t->rgb[static_cast<size_t>(3) * (56 * y + 54)];
    for (int i = 0; i < 6; ++i) {
      if (edge[i] != 0xFF) return;
    }
  }
  std::vector<uint8_t> rgb(static_cast<size_t>(3) * 54 * t->height);
  for (int y = 0; y < t->height; ++y) {
    // Rows are packed without padding, so they go from 168 bytes to 162 and have to be moved one
    // by one.
    std::copy_n(&t->rgb[static_cast<size_t>(3) * 56 * y], 3 * 54, &rgb[static_cast<size_t>(3) * 54 * y]);
  }
  t->rgb = std::move(rgb);
  // Width and pixels must change together, because the drawing code works out row offsets from the
  // width.
  t->width = 54;
}

std::string Px(double v) { return std::to_string(static_cast<long long>(std::lround(v))) + "px"; }

}  // namespace

// A failed thumbnail still gets its cell, so cell i belongs to paths[i] even when a stop cuts the
// list short.
std::vector<SheetCell> FetchThumbnails(const qxkamvio::Session& session, const std::vector<std::string>& paths,
                                       const std::function<void(int done)>& step,
                                       const std::function<bool()>& stop, int* failed) {
  constexpr int kNotAnImage = 0x2010;
  std::vector<SheetCell> cells;
  cells.reserve(paths.size());
  *failed = 0;
  for (const std::string& path : paths) {
    // Asked between thumbnails: a fetch under way is finished first, and the cells made so far are
    // returned.
    if (stop && stop()) break;
    SheetCell cell;
    // "DCIM/100KAMVI/a.jpg" splits into folder "DCIM/100KAMVI" and name "a.jpg". A path without a
    // slash has an empty folder, which LayOut heads as "/".
    const size_t slash = path.rfind('/');
    cell.name = slash == std::string::npos ? path : path.substr(slash + 1);
    cell.folder = slash == std::string::npos ? "" : path.substr(0, slash);
    try {
      cell.thumbnail = session.GetThumbnail(path);
      DropWhiteColumns(&cell.thumbnail);
    } catch (const qxkamvio::CameraError& e) {
      // Code 0 with the session gone ends the whole run, and the cells so far are lost to the
      // caller. Code 0 on a live session costs just this thumbnail.
      if (e.Code() == 0 && !session.Connected()) throw;
      cell.thumbnail = qxkamvio::Thumbnail{};
      cell.note = e.Code() == kNotAnImage ? "not a picture" : "no thumbnail";
      if (e.Code() != kNotAnImage) ++*failed;
    } catch (const std::invalid_argument&) {
      cell.note = "no thumbnail";
      ++*failed;
    }
    cells.push_back(std::move(cell));
    // Called after the push, so the count includes this cell, whether or not it has a thumbnail.
    if (step) step(static_cast<int>(cells.size()));
  }
  return cells;
}

// Gives the plain grid, without folder breaks. Zero or fewer cells give a size of all zeros, which
// WriteSheetPng takes as nothing to draw.
SheetSize SheetGeometry(int cells) {
  SheetSize s;
  if (cells <= 0) return s;
  const int maxRows = (kSheetMaxSide - kSheetTitle - kSheetMargin) / kCellHeight;
  // maxRows is (32767 - 36 - 12) / 176 = 185, so six columns hold 1,110 cells; 1,111 cells need
  // seven columns and 159 rows. Fewer than six cells narrow the sheet: four cells make it 24 + 4 *
  // 184 = 760 pixels wide.
  s.columns = std::min(cells, std::max(kSheetColumns, (cells + maxRows - 1) / maxRows));
  s.rows = (cells + s.columns - 1) / s.columns;
  s.width = 2 * kSheetMargin + s.columns * kCellWidth;
  s.height = kSheetTitle + s.rows * kCellHeight + kSheetMargin;
  return s;
}

// Takes the column count from SheetGeometry, then walks the cells in order. Three cells of one
// folder and two of the next make five columns: headings at y 36 and 236, rows at 60 and 260,
// height 260 + 176 + 12 = 448.
SheetLayout LayOut(const std::vector<SheetCell>& cells) {
  SheetLayout layout;
  const int n = static_cast<int>(cells.size());
  if (n == 0) return layout;
  bool several = false;
  for (const SheetCell& c : cells) several = several || c.folder != cells.front().folder;
  layout.size = SheetGeometry(n);
  const int columns = layout.size.columns;
  double y = kSheetTitle;
  int column = 0;
  int rows = 0;
  for (int i = 0; i < n; ++i) {
    // Compares neighbours only, so cells must come grouped by folder: the order A, B, A gives
    // three headings.
    const bool newFolder = several && (i == 0 || cells[i].folder != cells[i - 1].folder);
    if (i > 0 && (column == columns || newFolder)) {
      y += kCellHeight;
      column = 0;
    }
    if (column == 0) ++rows;
    if (newFolder) {
      layout.headings.push_back({y, cells[i].folder.empty() ? "/" : cells[i].folder});
      y += kSheetHeading;
    }
    layout.cells.push_back(ThumbBox{static_cast<double>(kSheetMargin + column * kCellWidth), y, kCellWidth,
                                    kCellHeight});
    ++column;
  }
  // Folder breaks leave rows part empty and headings add height, so the plain grid's figures are
  // replaced. The new height can pass kSheetMaxSide.
  layout.size.rows = rows;
  layout.size.height = static_cast<int>(y) + kCellHeight + kSheetMargin;
  return layout;
}

ThumbBox ThumbnailBox(const ThumbBox& cell, const SheetCell& c) {
  const double left = cell.x;
  const double top = cell.y + kThumbTop;
  ThumbBox box{left + (kCellWidth - kThumbWidth) / 2.0, top, kThumbWidth, kThumbHeight};
  // The picture's shape where the camera told it, else the thumbnail's.
  const bool picture = c.pictureWidth > 0 && c.pictureHeight > 0;
  const double w = picture ? c.pictureWidth : c.thumbnail.width;
  const double h = picture ? c.pictureHeight : c.thumbnail.height;
  if (w <= 0 || h <= 0) return box;
  // Fit the box, keeping the shape; whole pixels, centred.
  const double scale = std::min(kThumbWidth / w, kThumbHeight / h);
  // At least one pixel: a 10000 x 20 strip would otherwise round to height 0 and give
  // WriteSheetPng a zero scale.
  box.width = std::max(1.0, std::round(w * scale));
  box.height = std::max(1.0, std::round(h * scale));
  box.x = left + std::round((kCellWidth - box.width) / 2);
  box.y = top + std::round((kThumbHeight - box.height) / 2);
  return box;
}

std::string Printable(const std::string& text) {
  std::string out = text;
  for (char& c : out) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u >= 0x7F) c = '?';
  }
  return out;
}

// Quotes are escaped too because SheetHtml puts names inside a quoted alt attribute. The result is
// built apart from the input, so an ampersand is escaped once: "&lt;" becomes "&amp;lt;".
std::string EscapeHtml(const std::string& text) {
  std::string out;
  for (char c : Printable(text)) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// The browser flows the cells itself; from LayOut come the heading texts and the box positions,
// the latter used relative to their cell.
std::string SheetHtml(const std::string& title, const std::vector<SheetCell>& cells) {
  const SheetLayout layout = LayOut(cells);
  std::string html =
      "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>" + EscapeHtml(title) +
      "</title>\n<meta name=\"viewport\" content=\"width=device-width\">\n<style>\n"
      "html,body{margin:0;padding:0;background:#fff}\n"
      "body{font:12px sans-serif;color:#222;padding:0 " + Px(kSheetMargin) + " " + Px(kSheetMargin) + "}\n"
      "h1{margin:0;line-height:" + Px(kSheetTitle) + ";font-size:16px;white-space:nowrap}\n"
      ".s{display:flex;flex-wrap:wrap}\n"
      "h2{flex-basis:100%;margin:0;line-height:" + Px(kSheetHeading) + ";font-size:13px;color:#444}\n"
      ".c{position:relative;flex:none;width:" + Px(kCellWidth) + ";height:" + Px(kCellHeight) + "}\n"
      ".c img,.c .none{position:absolute;display:block}\n"
      ".c .none{background:#ddd;color:#555;text-align:center;line-height:" + Px(kThumbHeight) + "}\n"
      ".c .n,.c .t{position:absolute;left:0;width:100%;text-align:center;white-space:nowrap;overflow:hidden;"
      "line-height:16px}\n.c .t{color:#666}\n"
      "</style></head>\n<body>\n<h1>" + EscapeHtml(title) + "</h1>\n<div class=\"s\">\n";
  size_t heading = 0;
  for (size_t i = 0; i < cells.size(); ++i) {
    const SheetCell& cell = cells[i];
    const double left = layout.cells[i].x;
    const double top = layout.cells[i].y;
    // Must match LayOut's own test for a new folder, or headings would land on the wrong cells.
    // With one folder the list is empty and no heading is written.
    if (heading < layout.headings.size() && (i == 0 || cell.folder != cells[i - 1].folder)) {
      html += "<h2>" + EscapeHtml(layout.headings[heading++].text) + "</h2>\n";
    }
    const ThumbBox box = ThumbnailBox(layout.cells[i], cell);
    const std::string name = EscapeHtml(cell.name);
    // Taking off the cell's corner gives offsets inside its div, such as left 47px and top 8px for
    // a 3:4 portrait.
    const std::string place = "left:" + Px(box.x - left) + ";top:" + Px(box.y - top) + ";width:" + Px(box.width) +
                              ";height:" + Px(box.height);
    html += "<div class=\"c\">";
    std::vector<uint8_t> png;
    std::string ignored;
    const qxkamvio::Thumbnail& t = cell.thumbnail;
    // A thumbnail that cannot be encoded falls back to the grey box, and the encoder's message is
    // dropped.
    if (t.width > 0 && EncodeRgbPng(t.width, t.height, t.rgb.data(), &png, &ignored)) {
      html += "<img alt=\"" + name + "\" style=\"" + place + "\" src=\"data:image/png;base64," + Base64(png) + "\">";
    } else {
      html += "<div class=\"none\" style=\"" + place + "\">" + EscapeHtml(cell.note) + "</div>";
    }
    html += "<div class=\"n\" style=\"top:" + Px(kNameTop) + "\">" + name + "</div>";
    html += "<div class=\"t\" style=\"top:" + Px(kTimeTop) + "\">" +
            EscapeHtml(cell.captured.empty() ? "time unknown" : cell.captured) + "</div></div>\n";
  }
  html += "</div>\n</body></html>\n";
  return html;
}

#ifndef KAMVIO_CLI_CAIRO
// The cairo source defines the same two functions, so this pair must stay out of a build that has
// it.
bool SheetPngAvailable() { return false; }

bool WriteSheetPng(std::FILE*, const std::string&, const std::vector<SheetCell>&, std::string* error,
                   const std::function<void(uint64_t)>&) {
  *error = "this kamvio was built without cairo: it writes HTML sheets only";
  return false;
}
#endif

}  // namespace kamvio::cli
