/*
 * Builds a GDI font by trying each listed face on a screen DC and testing it against the sample
 * text, falling back to the system's message font. The object owns the resulting handle, moves it
 * without copying and deletes it at the end. The two free functions check glyphs and measure text;
 * the first relies on the caller having selected the font into the DC.
 */
#include "win32/FormFont.h"

#include <utility>
#include <vector>

#include "forms/FormLayout.h"

namespace vexlo::win32 {
namespace {

constexpr int kFontPixels = 12;

// Called only when a face matches, so one call is proof enough; returning 0 ends the enumeration.
int CALLBACK NoteFace(const LOGFONTW*, const TEXTMETRICW*, DWORD, LPARAM found) {
  *reinterpret_cast<bool*>(found) = true;
  return 0;
}

// Whether the system has a font of that face (a face the font mapper would replace by another
// does not count).
bool FaceInstalled(HDC dc, const wchar_t* face) {
  LOGFONTW wanted{};
  wanted.lfCharSet = DEFAULT_CHARSET;
  lstrcpynW(wanted.lfFaceName, face, LF_FACESIZE);
  bool found = false;
  EnumFontFamiliesExW(dc, &wanted, &NoteFace, reinterpret_cast<LPARAM>(&found), 0);
  return found;
}

LOGFONTW MessageFont() {
  NONCLIENTMETRICSW metrics{};
  // The call reads the structure's size from here, so it must be set first.
  metrics.cbSize = sizeof(metrics);
  SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof(metrics), &metrics, 0);
  return metrics.lfMessageFont;
}

}  // namespace

bool HasGlyphs(HDC dc, const std::wstring& text) {
  std::vector<WORD> glyphs(text.size());
  if (GetGlyphIndicesW(dc, text.c_str(), static_cast<int>(text.size()), glyphs.data(),
                       GGI_MARK_NONEXISTING_GLYPHS) == GDI_ERROR)
    return false;
  // With the flag above, a missing glyph is marked 0xFFFF instead of getting the font's default
  // glyph.
  for (WORD glyph : glyphs)
    if (glyph == 0xFFFF) return false;
  return true;
}

SIZE TextExtent(HFONT font, const std::wstring& text) {
  SIZE size{0, 0};
  HDC dc = GetDC(nullptr);
  HGDIOBJ old = SelectObject(dc, font);
  GetTextExtentPoint32W(dc, text.c_str(), static_cast<int>(text.size()), &size);
  // Empty text has no extent to measure, so it gets width 0 and the font's line height.
  if (text.empty()) {
    TEXTMETRICW metrics{};
    GetTextMetricsW(dc, &metrics);
    size.cy = metrics.tmHeight;
  }
  SelectObject(dc, old);
  ReleaseDC(nullptr, dc);
  return size;
}

FormFont::FormFont(int dpi) {
  LOGFONTW font{};
  // A negative height asks for the character height, without internal leading; a positive one
  // would mean the cell height.
  font.lfHeight = -form::Scaled(kFontPixels, dpi);
  font.lfWeight = FW_NORMAL;
  font.lfQuality = DEFAULT_QUALITY;
  HDC dc = GetDC(nullptr);
  for (const wchar_t* face : kFormFaces) {
    if (!FaceInstalled(dc, face)) continue;
    // The form's own face is a Shift-JIS font, as the texts are.
    font.lfCharSet = face == kFormFaces[0] ? SHIFTJIS_CHARSET : DEFAULT_CHARSET;
    lstrcpynW(font.lfFaceName, face, LF_FACESIZE);
    HFONT candidate = CreateFontIndirectW(&font);
    if (candidate == nullptr) continue;
    HGDIOBJ old = SelectObject(dc, candidate);
    const bool fits = HasGlyphs(dc, kJapaneseSample);
    // A font must not be deleted while selected into a DC, so the old one returns before
    // DeleteObject.
    SelectObject(dc, old);
    if (fits) {
      handle_ = candidate;
      face_ = face;
      break;
    }
    DeleteObject(candidate);
  }
  ReleaseDC(nullptr, dc);
  if (handle_ != nullptr) return;
  // The message font draws what it lacks through the system's font linking, where it has any.
  LOGFONTW message = MessageFont();
  message.lfHeight = -form::Scaled(kFontPixels, dpi);
  handle_ = CreateFontIndirectW(&message);
  face_ = message.lfFaceName;
}

FormFont::~FormFont() {
  if (handle_ != nullptr) DeleteObject(handle_);
}

FormFont::FormFont(FormFont&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)), face_(std::move(other.face_)) {}

FormFont& FormFont::operator=(FormFont&& other) noexcept {
  // Without this test, self-assignment would delete the font and keep its dead handle.
  if (this != &other) {
    if (handle_ != nullptr) DeleteObject(handle_);
    handle_ = std::exchange(other.handle_, nullptr);
    face_ = std::move(other.face_);
  }
  return *this;
}

}  // namespace vexlo::win32
