// A file's result as bytes, from a worker to the process that writes the
// report: fixed-width little-endian integers, doubles by their bit
// patterns (NaN and infinities arrive as they left), length-prefixed
// strings, a tag in front and nothing after.
#include "evaluate.h"

#include <cstring>
#include <stdexcept>

namespace quorvex {
namespace host {
namespace {

// Holds no terminating zero, so sizeof kTag is exactly the four bytes written and compared.
constexpr char kTag[4] = {'Q', 'V', 'R', '2'};
// Also keeps the product in count() from wrapping: 2^28 items of 40 bytes stay far below 2^64.
constexpr std::uint64_t kMaxCount = std::uint64_t{1} << 28;

[[noreturn]] void damaged() { throw std::runtime_error("evaluate: a damaged file result"); }

// Fields carry no names or types, so the order of the calls is the format: Reader has to ask for
// the same kinds in the same order.
class Writer {
 public:
  Writer() { m_out.append(kTag, sizeof kTag); }
  Writer& u64(std::uint64_t v) {
    // Shifting puts the low byte first whatever the host's byte order: 0x0102 goes out as 02 01
    // and six zero bytes.
    for (int i = 0; i < 8; ++i) m_out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    return *this;
  }
  Writer& i64(std::int64_t v) { return u64(static_cast<std::uint64_t>(v)); }
  Writer& f64(double v) {
    std::uint64_t bits;
    std::memcpy(&bits, &v, 8);
    return u64(bits);
  }
  Writer& str(const std::string& s) {
    u64(s.size());
    m_out += s;
    return *this;
  }
  Writer& ints(const std::vector<std::int64_t>& v) {
    u64(v.size());
    for (std::int64_t x : v) i64(x);
    return *this;
  }
  std::string bytes() const { return m_out; }

 private:
  std::string m_out;
};

// Keeps a reference to the bytes, so they must outlive it. m_at never passes their end, which is
// why size() - m_at below cannot wrap.
class Reader {
 public:
  explicit Reader(const std::string& bytes) : m_bytes(bytes) {
    if (bytes.size() < sizeof kTag || std::memcmp(bytes.data(), kTag, sizeof kTag) != 0) damaged();
    m_at = sizeof kTag;
  }
  std::uint64_t u64() {
    if (m_bytes.size() - m_at < 8) damaged();
    std::uint64_t v = 0;
    // Without the cast to unsigned char, a byte of 0x80 or more could be sign-extended and set all
    // the higher bits.
    for (int i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(static_cast<unsigned char>(m_bytes[m_at + i])) << (8 * i);
    m_at += 8;
    return v;
  }
  std::int64_t i64() { return static_cast<std::int64_t>(u64()); }
  // Narrows only after the range check; -1 is the one negative value let through.
  int i32() {
    const std::int64_t v = i64();
    if (v < -1 || v > (std::int64_t{1} << 31) - 1) damaged();
    return static_cast<int>(v);
  }
  double f64() {
    const std::uint64_t bits = u64();
    double v;
    std::memcpy(&v, &bits, 8);
    return v;
  }
  // Reads a length and checks it against the bytes left, `unit` being the fewest bytes one item
  // takes. A damaged length thus fails before ints() allocates for it.
  std::uint64_t count(std::uint64_t unit) {
    const std::uint64_t n = u64();
    if (n > kMaxCount || n * unit > m_bytes.size() - m_at) damaged();
    return n;
  }
  std::string str() {
    const std::uint64_t n = count(1);
    std::string s = m_bytes.substr(m_at, n);
    m_at += n;
    return s;
  }
  std::vector<std::int64_t> ints() {
    std::vector<std::int64_t> v(count(8));
    for (std::int64_t& x : v) x = i64();
    return v;
  }
  // Bytes left over mean that writer and reader disagree on the layout.
  void end() const {
    if (m_at != m_bytes.size()) damaged();
  }

 private:
  const std::string& m_bytes;
  std::size_t m_at = 0;
};

}  // namespace

std::string FileResult::serialize() const {
  Writer w;
  // deserialize() mirrors this sequence field by field; change both together.
  w.str(name).str(error).i64(steps).i64(label).u64(non_finite_input ? 1 : 0).u64(outputs.size());
  for (const OutputResult& o : outputs) {
    w.str(o.output).str(o.ware).i64(o.steps).i64(o.classes).f64(o.signal).f64(o.noise).i64(o.top1_agree);
    w.i64(o.decision).i64(o.non_finite).u64(o.detections.size());
    for (const Detection& d : o.detections) w.i64(d.step).f64(d.time_s).i64(d.keyword).str(d.name).f64(d.score);
    w.i64(o.sweep.classes).ints(o.sweep.targets).ints(o.sweep.hits).ints(o.sweep.false_alarms);
  }
  return w.bytes();
}

FileResult FileResult::deserialize(const std::string& bytes) {
  Reader r(bytes);
  FileResult f;
  f.name = r.str();
  f.error = r.str();
  f.steps = r.i64();
  f.label = r.i32();
  f.non_finite_input = r.u64() != 0;
  // 8 is only a lower bound for an output, which takes far more; the reads inside the loop catch a
  // shortfall.
  const std::uint64_t n = r.count(8);
  for (std::uint64_t i = 0; i < n; ++i) {
    OutputResult o;
    o.output = r.str();
    o.ware = r.str();
    o.steps = r.i64();
    o.classes = r.i64();
    o.signal = r.f64();
    o.noise = r.f64();
    o.top1_agree = r.i64();
    o.decision = r.i32();
    o.non_finite = r.i64();
    // A detection takes at least 40 bytes: four 8-byte numbers and the 8-byte length of a name
    // that may be empty.
    const std::uint64_t detections = r.count(40);
    for (std::uint64_t k = 0; k < detections; ++k) {
      Detection d;
      d.step = r.i64();
      d.time_s = r.f64();
      d.keyword = r.i32();
      d.name = r.str();
      d.score = r.f64();
      o.detections.push_back(std::move(d));
    }
    o.sweep.classes = r.i64();
    o.sweep.targets = r.ints();
    o.sweep.hits = r.ints();
    o.sweep.false_alarms = r.ints();
    const std::size_t k = static_cast<std::size_t>(o.sweep.classes);
    // Hits and false alarms hold one entry per class and threshold: 3 classes at 5 thresholds need
    // 15 of each, but 3 targets. Zero classes skip the size checks.
    if (o.sweep.classes < 0 || (k != 0 && (o.sweep.targets.size() != k ||
                                           o.sweep.hits.size() != k * sweep_thresholds().size() ||
                                           o.sweep.false_alarms.size() != k * sweep_thresholds().size()))) {
      damaged();
    }
    if (o.classes < 0 || o.steps < 0) damaged();
    f.outputs.push_back(std::move(o));
  }
  r.end();
  return f;
}

}  // namespace host
}  // namespace quorvex
