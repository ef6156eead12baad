// The windows' font. The form's own is "ＭＳ Ｐゴシック" at 12 pixels (Japanese Windows has it);
// where it is missing, the first of "Yu Gothic UI", "Meiryo UI" and the system's message font
// that has a glyph for every character of the windows' Japanese texts, at the same size. The
// size follows the window's DPI.
#pragma once

#include <windows.h>

#include <string>

namespace vexlo::win32 {

class FormFont {
 public:
  FormFont() = default;
  explicit FormFont(int dpi);
  ~FormFont();
  FormFont(FormFont&& other) noexcept;
  FormFont& operator=(FormFont&& other) noexcept;

  HFONT Handle() const { return handle_; }
  // The face chosen.
  const std::wstring& Face() const { return face_; }

 private:
  HFONT handle_ = nullptr;
  std::wstring face_;
};

// The faces tried in order before the message font.
inline constexpr const wchar_t* kFormFaces[] = {L"ＭＳ Ｐゴシック", L"Yu Gothic UI", L"Meiryo UI"};

// Characters of the windows' Japanese texts, each of which the chosen face must have.
inline constexpr wchar_t kJapaneseSample[] =
    L"蔵鯖接続中発言失敗再起動してちょ接続タイムアウトだおもう満員だってお・ﾋﾞｷバージョンが違う"
    L"サーバーの言葉が通じない切れたアドレスもホスト名もわからない（以下略）…ω＾´｀";

// Whether the font selected into dc has a glyph for every character of text.
bool HasGlyphs(HDC dc, const std::wstring& text);

// The size in pixels of text drawn in font.
SIZE TextExtent(HFONT font, const std::wstring& text);

}  // namespace vexlo::win32
