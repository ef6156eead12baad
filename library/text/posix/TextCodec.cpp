#include "TextCodec.h"

#include <iconv.h>

#include <cerrno>
#include <cstddef>
#include <optional>

#include "Utf8.h"

namespace vexlo {
namespace {

// One iconv conversion descriptor for the life of a call.
class Converter {
 public:
  Converter(const char* to, const char* from) : cd_(iconv_open(to, from)) {}
  ~Converter() {
    if (ok()) iconv_close(cd_);
  }
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;
  bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }

  // Converts as much of [in, in + left) as it can into out. Returns false when it stopped at an
  // invalid or unconvertible sequence (in then points at it).
  bool Run(const char*& in, std::size_t& left, std::string& out) {
    char buffer[256];
    while (left > 0) {
      char* dst = buffer;
      std::size_t room = sizeof buffer;
      char* src = const_cast<char*>(in);
      std::size_t r = iconv(cd_, &src, &left, &dst, &room);
      out.append(buffer, static_cast<std::size_t>(dst - buffer));
      in = src;
      if (r == static_cast<std::size_t>(-1)) {
        if (errno == E2BIG) continue;
        iconv(cd_, nullptr, nullptr, nullptr, nullptr);  // back to the initial state
        return false;
      }
    }
    return true;
  }

 private:
  iconv_t cd_;
};

}  // namespace

std::string Utf8ToCp932(const std::string& utf8, bool* lossless) {
  std::string out;
  out.reserve(utf8.size());
  if (lossless) *lossless = true;
  // ASCII is the same in both encodings and goes across as it is; only the runs between go
  // through the converter, which is opened once, and only when there is such a run.
  std::optional<Converter> conv;
  const char* in = utf8.data();
  const char* const end = in + utf8.size();
  while (in < end) {
    const char* run = in;
    while (run < end && static_cast<unsigned char>(*run) < 0x80) ++run;
    out.append(in, run);
    in = run;
    if (in == end) break;
    while (run < end && static_cast<unsigned char>(*run) >= 0x80) ++run;
    std::size_t left = static_cast<std::size_t>(run - in);
    if (!conv) conv.emplace("CP932", "UTF-8");
    if (!conv->ok()) {
      // Without the converter only ASCII survives.
      out.append(left, '?');
      if (lossless) *lossless = false;
      in = run;
      continue;
    }
    // No UTF-8 sequence holds an ASCII byte, so none runs across the end of the run.
    while (!conv->Run(in, left, out)) {
      if (lossless) *lossless = false;
      out.push_back('?');
      std::size_t skip = Utf8SequenceLength(in, left);
      in += skip;
      left -= skip;
    }
  }
  return out;
}

std::string Cp932ToUtf8(const std::string& cp932) {
  std::string out;
  Converter conv("UTF-8", "CP932");
  const char* in = cp932.data();
  std::size_t left = cp932.size();
  if (!conv.ok()) {
    for (unsigned char c : cp932)
      out += c < 0x80 ? std::string(1, static_cast<char>(c)) : "\xEF\xBF\xBD";
    return out;
  }
  while (!conv.Run(in, left, out)) {
    out += "\xEF\xBF\xBD";
    // A lead byte whose trail is missing or wrong: drop the lead byte only, so the next byte gets
    // its own chance.
    ++in;
    --left;
  }
  return out;
}

}  // namespace vexlo
