// .npy reader and writer. The header is a Python dict literal; only the
// subset NumPy itself writes is accepted: the three keys 'descr',
// 'fortran_order' and 'shape', string, boolean and integer-tuple values.
#include "npy.h"

#include "regular_file.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>
#include <utility>

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "element bytes are copied as they stand: a big-endian host would need swapping");

namespace quorvex {
namespace npy {
namespace {

constexpr char kMagic[] = "\x93NUMPY";
constexpr std::size_t kMagicSize = 6;
constexpr std::size_t kV1Prefix = 10;  // magic, version, u16 header length
constexpr std::size_t kV2Prefix = 12;  // magic, version, u32 header length
constexpr std::size_t kAlignment = 64;
// The limits of what is read: a header longer than any NumPy writes for an
// array of a sane rank, and an array's bytes (2^40: far beyond any input
// of a model, and a product of dimensions that cannot wrap around).
constexpr std::size_t kMaxHeaderBytes = 1 << 20;
constexpr std::uint64_t kMaxArrayBytes = std::uint64_t{1} << 40;

constexpr const char* kBadMagic = "not a .npy file (the magic string \\x93NUMPY is missing)";
constexpr const char* kTruncatedPrefix = "truncated .npy header";
constexpr const char* kBadHeader = "malformed .npy header: ";
constexpr const char* kFloat64Descr = "<f8";
constexpr const char* kSupportedDtypes = " (supported: '<f4', '<i2', '<i4')";

std::uint32_t read_le(const std::uint8_t* bytes, std::size_t width) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < width; ++i) {
    value |= static_cast<std::uint32_t>(bytes[i]) << (8 * i);
  }
  return value;
}

[[noreturn]] void header_error(const std::string& what) { throw Error(kBadHeader + what); }

// Parser of the header dict literal.
class HeaderParser {
 public:
  explicit HeaderParser(const std::string& text) : m_text(text) {}

  struct Header {
    std::string descr;
    bool fortran_order = false;
    std::vector<std::size_t> shape;
  };

  Header parse() {
    Header header;
    bool have_descr = false, have_order = false, have_shape = false;
    expect('{');
    skip_space();
    while (peek() != '}') {
      const std::string key = parse_string();
      expect(':');
      if (key == "descr") {
        header.descr = parse_string();
        have_descr = true;
      } else if (key == "fortran_order") {
        header.fortran_order = parse_bool();
        have_order = true;
      } else if (key == "shape") {
        header.shape = parse_shape();
        have_shape = true;
      } else {
        header_error("unexpected key '" + key + "'");
      }
      skip_space();
      if (peek() == ',') {
        ++m_pos;
        skip_space();
      } else if (peek() != '}') {
        header_error("expected ',' or '}' at offset " + std::to_string(m_pos));
      }
    }
    ++m_pos;
    skip_space();
    if (m_pos != m_text.size()) {
      header_error("unexpected text after the dict");
    }
    if (!have_descr || !have_order || !have_shape) {
      header_error("the keys 'descr', 'fortran_order' and 'shape' are all required");
    }
    return header;
  }

 private:
  char peek() const { return m_pos < m_text.size() ? m_text[m_pos] : '\0'; }

  void skip_space() {
    while (m_pos < m_text.size() &&
           (m_text[m_pos] == ' ' || m_text[m_pos] == '\t' || m_text[m_pos] == '\n' ||
            m_text[m_pos] == '\r')) {
      ++m_pos;
    }
  }

  void expect(char c) {
    skip_space();
    if (peek() != c) {
      header_error(std::string("expected '") + c + "' at offset " + std::to_string(m_pos));
    }
    ++m_pos;
  }

  std::string parse_string() {
    skip_space();
    const char quote = peek();
    if (quote != '\'' && quote != '"') {
      header_error("expected a quoted string at offset " + std::to_string(m_pos));
    }
    const std::size_t end = m_text.find(quote, m_pos + 1);
    if (end == std::string::npos) {
      header_error("unterminated string");
    }
    std::string value = m_text.substr(m_pos + 1, end - m_pos - 1);
    if (value.find('\\') != std::string::npos) {
      header_error("escape sequences are not supported");
    }
    m_pos = end + 1;
    return value;
  }

  bool parse_bool() {
    skip_space();
    if (m_text.compare(m_pos, 4, "True") == 0) {
      m_pos += 4;
      return true;
    }
    if (m_text.compare(m_pos, 5, "False") == 0) {
      m_pos += 5;
      return false;
    }
    header_error("'fortran_order' must be True or False");
  }

  std::vector<std::size_t> parse_shape() {
    std::vector<std::size_t> shape;
    expect('(');
    skip_space();
    bool comma_seen = false;
    while (peek() != ')') {
      if (peek() < '0' || peek() > '9') {
        header_error("shape entries must be non-negative integers");
      }
      std::size_t dim = 0;
      while (peek() >= '0' && peek() <= '9') {
        const std::size_t digit = static_cast<std::size_t>(peek() - '0');
        if (dim > (std::numeric_limits<std::size_t>::max() - digit) / 10) {
          header_error("shape entry too large");
        }
        dim = dim * 10 + digit;
        ++m_pos;
      }
      if (peek() == 'L') {  // written by NumPy under Python 2
        ++m_pos;
      }
      shape.push_back(dim);
      skip_space();
      comma_seen = false;
      if (peek() == ',') {
        comma_seen = true;
        ++m_pos;
        skip_space();
      } else if (peek() != ')') {
        header_error("expected ',' or ')' in the shape");
      }
    }
    // (3) is not a tuple in Python; NumPy writes (3,).
    if (shape.size() == 1 && !comma_seen) {
      header_error("a one-dimensional shape needs a trailing comma, as in (3,)");
    }
    ++m_pos;
    return shape;
  }

  const std::string& m_text;
  std::size_t m_pos = 0;
};

DType dtype_of(const std::string& descr) {
  if (descr == "<f4") return DType::Float32;
  if (descr == "<i2") return DType::Int16;
  if (descr == "<i4") return DType::Int32;
  if (!descr.empty() && descr[0] == '>') {
    throw Error("big-endian data (descr '" + descr + "') is not supported" + kSupportedDtypes);
  }
  throw Error("unsupported dtype '" + descr + "'" + kSupportedDtypes);
}

// Bytes of the elements of `shape`, computed without a wrap-around and
// bounded by kMaxArrayBytes.
std::size_t checked_byte_count(const std::vector<std::size_t>& shape, std::size_t item) {
  std::uint64_t total = item;
  for (std::size_t dim : shape) {
    if (__builtin_mul_overflow(total, static_cast<std::uint64_t>(dim), &total) || total > kMaxArrayBytes) {
      throw Error("array size overflows: shape " + shape_text(shape) + " of " + std::to_string(item) +
                  "-byte elements holds more than the limit of " + std::to_string(kMaxArrayBytes) + " bytes");
    }
  }
  return static_cast<std::size_t>(total);
}

// NumPy writes a Fortran-ordered array (np.asfortranarray, a transpose)
// with its first axis varying fastest; callers get C order, so the elements
// are reordered once here. The byte count was checked against the shape.
void to_c_order(Array& array) {
  const std::size_t rank = array.shape.size();
  const std::size_t count = array.element_count();
  if (rank < 2 || count == 0) return;  // one order only
  const std::size_t item = item_size(array.dtype);
  std::vector<std::size_t> stride(rank);  // elements, Fortran order
  std::size_t step = 1;
  for (std::size_t axis = 0; axis < rank; ++axis) {
    stride[axis] = step;
    step *= array.shape[axis];
  }
  std::vector<std::uint8_t> ordered(array.data.size());
  std::vector<std::size_t> index(rank, 0);
  std::size_t source = 0;  // Fortran position of `index`
  for (std::size_t target = 0; target < count; ++target) {
    std::memcpy(ordered.data() + target * item, array.data.data() + source * item, item);
    // Next C-order index: the last axis varies fastest.
    for (std::size_t axis = rank; axis-- > 0;) {
      if (++index[axis] < array.shape[axis]) {
        source += stride[axis];
        break;
      }
      source -= stride[axis] * (index[axis] - 1);
      index[axis] = 0;
    }
  }
  array.data = std::move(ordered);
}

}  // namespace


const char* dtype_name(DType dtype) {
  switch (dtype) {
    case DType::Float32: return "float32";
    case DType::Int16: return "int16";
    case DType::Int32: return "int32";
  }
  return "?";
}

const char* dtype_descr(DType dtype) {
  switch (dtype) {
    case DType::Float32: return "<f4";
    case DType::Int16: return "<i2";
    case DType::Int32: return "<i4";
  }
  return "?";
}

std::size_t item_size(DType dtype) { return dtype == DType::Int16 ? 2 : 4; }

std::size_t Array::element_count() const {
  std::size_t count = 1;
  for (std::size_t dim : shape) count *= dim;
  return count;
}

Array make_array(DType dtype, std::vector<std::size_t> shape, const void* values) {
  Array array;
  array.dtype = dtype;
  array.shape = std::move(shape);
  array.data.resize(checked_byte_count(array.shape, item_size(dtype)));
  if (!array.data.empty()) {
    std::memcpy(array.data.data(), values, array.data.size());
  }
  return array;
}

namespace {

// Where the parts of an image lie, and what its header says.
struct Layout {
  std::size_t data_offset = 0;  // prefix and header
  std::size_t data_size = 0;    // bytes of the data as stored
  DType dtype = DType::Float32;
  bool from_float64 = false;
  bool fortran_order = false;
  std::vector<std::size_t> shape;
};

// The prefix of an image of `total` bytes whose first min(total, 12) bytes
// are at `bytes`: checks the magic and the version, and returns the end of
// the header it announces (within the image and the header limit).
std::size_t header_end(const std::uint8_t* bytes, std::size_t total) {
  if (total < kMagicSize + 2) {
    throw Error(total >= kMagicSize && std::memcmp(bytes, kMagic, kMagicSize) == 0 ? kTruncatedPrefix : kBadMagic);
  }
  if (std::memcmp(bytes, kMagic, kMagicSize) != 0) {
    throw Error(kBadMagic);
  }
  const unsigned major = bytes[6], minor = bytes[7];
  if ((major != 1 && major != 2) || minor != 0) {
    throw Error("unsupported .npy format version " + std::to_string(major) + "." +
                std::to_string(minor) + " (1.0 and 2.0 are read)");
  }
  const std::size_t prefix = major == 1 ? kV1Prefix : kV2Prefix;
  if (total < prefix) {
    throw Error(kTruncatedPrefix);
  }
  const std::size_t header_size = read_le(bytes + 8, prefix - 8);
  if (header_size > total - prefix) {
    throw Error(std::string(kTruncatedPrefix) + ": it declares " + std::to_string(header_size) +
                " bytes, the file holds " + std::to_string(total - prefix));
  }
  if (header_size > kMaxHeaderBytes) {
    throw Error("the .npy header declares " + std::to_string(header_size) + " bytes, beyond the limit of " +
                std::to_string(kMaxHeaderBytes));
  }
  return prefix + header_size;
}

// Parses the header (the image's first `end` bytes, end from header_end)
// and checks the data's size against what the image of `total` bytes holds
// after it.
Layout parse_header(const std::uint8_t* bytes, std::size_t end, std::size_t total, const ReadOptions& options) {
  const std::size_t prefix = bytes[6] == 1 ? kV1Prefix : kV2Prefix;
  const std::string text(reinterpret_cast<const char*>(bytes + prefix), end - prefix);
  for (unsigned char c : text) {
    if (c < 0x20 && c != '\n' && c != '\t' && c != '\r') {
      header_error("control character in the header");
    }
  }
  const HeaderParser::Header header = HeaderParser(text).parse();
  Layout layout;
  // NumPy saves float64 by default; a caller that asks gets it as float32.
  layout.from_float64 = options.float64_to_float32 && header.descr == kFloat64Descr;
  layout.dtype = layout.from_float64 ? DType::Float32 : dtype_of(header.descr);
  layout.shape = header.shape;
  layout.fortran_order = header.fortran_order;
  layout.data_offset = end;
  layout.data_size = checked_byte_count(layout.shape, layout.from_float64 ? sizeof(double) : item_size(layout.dtype));
  const std::size_t available = total - end;
  if (available < layout.data_size) {
    throw Error("truncated data: shape " + shape_text(layout.shape) + " of " + dtype_name(layout.dtype) +
                " needs " + std::to_string(layout.data_size) + " bytes, the file holds " + std::to_string(available));
  }
  if (available > layout.data_size) {
    throw Error(std::to_string(available - layout.data_size) + " unexpected bytes after the data of shape " +
                shape_text(layout.shape));
  }
  return layout;
}

// The array of `layout` from its stored data, which `array.data` holds.
Array finish(const Layout& layout, std::vector<std::uint8_t> stored, const ReadOptions& options) {
  Array array;
  array.dtype = layout.dtype;
  array.shape = layout.shape;
  if (layout.from_float64) {
    const std::size_t count = layout.data_size / sizeof(double);
    array.data.resize(count * sizeof(float));
    for (std::size_t i = 0; i < count; ++i) {
      double wide;
      std::memcpy(&wide, stored.data() + i * sizeof(double), sizeof wide);
      const float narrow = static_cast<float>(wide);
      std::memcpy(array.data.data() + i * sizeof(float), &narrow, sizeof narrow);
    }
    if (options.converted != nullptr) *options.converted = true;
  } else {
    array.data = std::move(stored);
  }
  if (layout.fortran_order) to_c_order(array);
  return array;
}

}  // namespace

Array parse(const std::uint8_t* bytes, std::size_t size, const ReadOptions& options) {
  const std::size_t end = header_end(bytes, size);
  const Layout layout = parse_header(bytes, end, size, options);
  const std::uint8_t* data = bytes + end;
  return finish(layout, std::vector<std::uint8_t>(data, data + layout.data_size), options);
}

// The header is read first; the data only when its size is what the header
// announces and what the file holds, and never more than that.
Array load(const std::string& path, const ReadOptions& options) {
  host::RegularFile file(path);
  if (!file.is_open()) {
    throw Error(path + ": " + file.problem());
  }
  try {
    if (file.size() > std::numeric_limits<std::size_t>::max()) throw Error("the file is too large");
    const auto total = static_cast<std::size_t>(file.size());
    std::vector<std::uint8_t> head(std::min(total, kV2Prefix));
    if (file.read(head.data(), head.size()) != head.size()) throw Error("read error");
    const std::size_t end = header_end(head.data(), total);
    const std::size_t have = head.size();
    head.resize(std::max(end, have));
    if (end > have && file.read(head.data() + have, end - have) != end - have) throw Error("read error");
    const Layout layout = parse_header(head.data(), end, total, options);
    std::vector<std::uint8_t> stored(layout.data_size);
    const std::size_t already = have > end ? have - end : 0;  // data bytes among the first read
    std::memcpy(stored.data(), head.data() + end, std::min(already, stored.size()));
    if (stored.size() > already) {
      const std::size_t got = file.read(stored.data() + already, stored.size() - already);
      if (got != stored.size() - already) {
        throw Error("truncated data: shape " + shape_text(layout.shape) + " of " + dtype_name(layout.dtype) +
                    " needs " + std::to_string(layout.data_size) + " bytes, the file holds " +
                    std::to_string(already + got));
      }
    }
    return finish(layout, std::move(stored), options);
  } catch (const Error& e) {
    throw Error(path + ": " + e.what());
  }
}

std::vector<std::uint8_t> serialize(const Array& array) {
  if (array.data.size() != checked_byte_count(array.shape, item_size(array.dtype))) {
    throw Error("array data does not match its shape " + shape_text(array.shape));
  }
  std::vector<std::uint8_t> image = serialize_header(array.dtype, array.shape);
  image.insert(image.end(), array.data.begin(), array.data.end());
  return image;
}

std::vector<std::uint8_t> serialize_header(DType dtype, const std::vector<std::size_t>& shape) {
  std::string header = std::string("{'descr': '") + dtype_descr(dtype) +
                       "', 'fortran_order': False, 'shape': " + shape_text(shape) + ", }";
  std::size_t prefix = kV1Prefix;
  std::size_t padded = (prefix + header.size() + 1 + kAlignment - 1) / kAlignment * kAlignment;
  if (padded - prefix > 0xFFFF) {
    prefix = kV2Prefix;
    padded = (prefix + header.size() + 1 + kAlignment - 1) / kAlignment * kAlignment;
  }
  header.append(padded - prefix - header.size() - 1, ' ');
  header.push_back('\n');

  std::vector<std::uint8_t> image(kMagic, kMagic + kMagicSize);
  image.push_back(prefix == kV1Prefix ? 1 : 2);
  image.push_back(0);
  const std::size_t header_size = header.size();
  for (std::size_t i = 0; i < prefix - 8; ++i) {
    image.push_back(static_cast<std::uint8_t>(header_size >> (8 * i)));
  }
  image.insert(image.end(), header.begin(), header.end());
  return image;
}

void save(const std::string& path, const Array& array) {
  const std::vector<std::uint8_t> image = serialize(array);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) {
    throw Error(path + ": cannot open for writing");
  }
  out.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
  out.close();
  if (!out) {
    throw Error(path + ": write error");
  }
}

}  // namespace npy
}  // namespace quorvex
