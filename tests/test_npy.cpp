// The .npy reader and writer of the quorvex tool and the Python package.
#include "npy.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

using quorvex::npy::Array;
using quorvex::npy::DType;
namespace npy = quorvex::npy;

// A .npy image from its parts: version, header text (unpadded) and data.
std::vector<std::uint8_t> image(int major, const std::string& header,
                                const std::vector<std::uint8_t>& data = {}) {
  // The first six bytes are the magic, then come the major version and a minor version fixed at 0,
  // so a case that needs another minor, such as 1.1, has to spell out its bytes by hand.
  std::vector<std::uint8_t> bytes{0x93, 'N', 'U', 'M', 'P', 'Y', static_cast<std::uint8_t>(major), 0};
  // The header length field is two bytes wide in version 1 and four in later ones, so the header
  // text starts at byte 10 or at byte 12.
  const std::size_t width = major == 1 ? 2 : 4;
  for (std::size_t i = 0; i < width; ++i) {
    // Low byte first: a 58-byte header in version 1 gives 0x3A 0x00. The length is that of the
    // text as passed, with no padding or newline added, so the tests can feed the reader unaligned
    // headers.
    bytes.push_back(static_cast<std::uint8_t>(header.size() >> (8 * i)));
  }
  bytes.insert(bytes.end(), header.begin(), header.end());
  bytes.insert(bytes.end(), data.begin(), data.end());
  return bytes;
}

// Reads with the default options, under which float64 is refused; tests that convert call
// npy::parse with their own options.
Array parse(const std::vector<std::uint8_t>& bytes) { return npy::parse(bytes.data(), bytes.size()); }

TEST(Npy, WritesTheHeaderNumPyWrites) {
  const float values[6] = {0, 1, 2, 3, 4, 5};
  const std::vector<std::uint8_t> bytes =
      npy::serialize(npy::make_array(DType::Float32, {2, 3}, values));
  // numpy.save(np.arange(6, dtype='<f4').reshape(2, 3)): 128 header bytes.
  const std::string dict = "{'descr': '<f4', 'fortran_order': False, 'shape': (2, 3), }";
  // The 128 bytes are the 10-byte prefix, the dict, the blanks and the newline; 24 bytes of float
  // data follow.
  ASSERT_EQ(bytes.size(), 128u + sizeof values);
  // 0x76 is 118, the header length after the prefix: 128 - 10. The count of 10 is given to memcmp
  // because the expected bytes contain zeros, at which a string comparison would stop.
  EXPECT_EQ(0, std::memcmp(bytes.data(), "\x93NUMPY\x01\x00\x76\x00", 10));
  EXPECT_EQ(std::string(bytes.begin() + 10, bytes.begin() + 10 + dict.size()), dict);
  // Blanks fill the gap from the end of the dict up to byte 126, and the newline takes byte 127,
  // the last one before the data.
  EXPECT_EQ(std::string(bytes.begin() + 10 + dict.size(), bytes.begin() + 127),
            std::string(127 - 10 - dict.size(), ' '));
  EXPECT_EQ(bytes[127], '\n');
  EXPECT_EQ(0, std::memcmp(bytes.data() + 128, values, sizeof values));
}

TEST(Npy, RoundTripsEveryDtypeAndRank) {
  // The empty shape is a scalar with one element, while a zero dimension anywhere, as in {0} or
  // {2, 0, 4}, means no data at all. Both have to survive the trip with their rank intact.
  const std::vector<std::vector<std::size_t>> shapes{{}, {0}, {5}, {2, 3}, {1, 2, 1, 3}, {2, 0, 4}};
  for (DType dtype : {DType::Float32, DType::Int16, DType::Int32}) {
    for (const auto& shape : shapes) {
      Array array;
      array.dtype = dtype;
      array.shape = shape;
      array.data.resize(array.element_count() * npy::item_size(dtype));
      for (std::size_t i = 0; i < array.data.size(); ++i) {
        // 37 is odd, so the pattern repeats only after 256 bytes. The largest array here has 24,
        // so its bytes are all different and a shifted or swapped byte shows up in the comparison.
        array.data[i] = static_cast<std::uint8_t>(i * 37 + 11);
      }
      const std::vector<std::uint8_t> bytes = npy::serialize(array);
      SCOPED_TRACE(std::string(npy::dtype_name(dtype)) + " " + npy::shape_text(shape));
      // The file is header plus data, so the two remainders agree exactly when the header length
      // is a multiple of 64. This checks the alignment without knowing how long the header is.
      EXPECT_EQ(bytes.size() % 64, array.data.size() % 64) << "data must start 64-aligned";
      const Array back = parse(bytes);
      EXPECT_EQ(back.dtype, dtype);
      EXPECT_EQ(back.shape, shape);
      EXPECT_EQ(back.data, array.data);
    }
  }
}

TEST(Npy, ReadsHeaderVariantsOtherWritersProduce) {
  // Two little-endian int16 values, 1 and -1. The negative one has both bytes set, which the check
  // on the second element relies on.
  const std::vector<std::uint8_t> int16_data{1, 0, 0xFF, 0xFF};
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
  };
  // These headers are not padded to 64 bytes, and the second has no final newline, so the reader
  // must take the data offset from the length field alone. The long-integer case has shape (1, 2),
  // which still means two elements and the same four data bytes.
  const Case cases[] = {
      {"version 2.0", image(2, "{'descr': '<i2', 'fortran_order': False, 'shape': (2,), }\n", int16_data)},
      {"keys reordered, no trailing comma",
       image(1, "{'shape': (2,), 'fortran_order': False, 'descr': '<i2'}", int16_data)},
      {"double quotes and extra blanks",
       image(1, "{ \"descr\" : \"<i2\" , \"fortran_order\":False,\"shape\":( 2 , ) }   \n", int16_data)},
      {"Python 2 long integers", image(1, "{'descr': '<i2', 'fortran_order': False, 'shape': (1L, 2L), }\n",
                                       int16_data)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Array array = parse(c.bytes);
    EXPECT_EQ(array.dtype, DType::Int16);
    EXPECT_EQ(array.data, int16_data);
    std::int16_t second = 0;
    // The second element starts at byte 2. Copying it out avoids reading a byte buffer through an
    // int16 pointer.
    std::memcpy(&second, array.data.data() + 2, 2);
    EXPECT_EQ(second, -1);
  }
}

// On request, float64 (NumPy's default) is read as float32 and reported;
// a float64 image whose data is short is still refused.
TEST(Npy, ConvertsFloat64WhenAsked) {
  const double values[3] = {0.5, -1.25, 1e-3};
  std::vector<std::uint8_t> data(sizeof values);
  std::memcpy(data.data(), values, sizeof values);
  const std::vector<std::uint8_t> bytes = image(1, "{'descr': '<f8', 'fortran_order': False, 'shape': (3,), }", data);
  bool converted = false;
  npy::ReadOptions options;
  options.float64_to_float32 = true;
  // The reader reports through this pointer, so the flag has to outlive each parse call that uses
  // these options.
  options.converted = &converted;
  const Array a = npy::parse(bytes.data(), bytes.size(), options);
  EXPECT_TRUE(converted);
  EXPECT_EQ(a.dtype, DType::Float32);
  EXPECT_EQ(a.shape, std::vector<std::size_t>{3});
  float got[3];
  ASSERT_EQ(a.data.size(), sizeof got);
  std::memcpy(got, a.data.data(), sizeof got);
  // Exact equality is right here: 1e-3 has no exact binary form, but the cast rounds the same
  // double to the same float as the expected conversion.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(got[i], static_cast<float>(values[i]));

  // Cleared before the second read, since the flag is still true from the first. A float32 image
  // read with the same options must keep its data and leave the flag false.
  converted = false;
  const std::vector<std::uint8_t> f4 = npy::serialize(npy::make_array(DType::Float32, {3}, got));
  EXPECT_EQ(npy::parse(f4.data(), f4.size(), options).data, a.data);
  EXPECT_FALSE(converted);
  // Drops the last data byte, leaving 23 of the 24 that three doubles need. The size must be
  // checked against the stored float64 items, not the 12 bytes of the float32 result.
  const std::vector<std::uint8_t> short_data(bytes.begin(), bytes.end() - 1);
  EXPECT_THROW(npy::parse(short_data.data(), short_data.size(), options), npy::Error);
}

// np.asfortranarray(a) saves the same elements with the first axis varying
// fastest; the reader gives them back in C order, for every rank and dtype.
TEST(Npy, ReadsFortranOrderInCOrder) {
  struct Case {
    const char* descr;
    DType dtype;
    std::vector<std::size_t> shape;
  };
  const Case cases[] = {
      {"<f4", DType::Float32, {}},        {"<i2", DType::Int16, {5}},        {"<f4", DType::Float32, {2, 3}},
      {"<i4", DType::Int32, {2, 3, 4}},   {"<i2", DType::Int16, {1, 3, 1, 2}}, {"<f4", DType::Float32, {2, 0, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(npy::shape_text(c.shape));
    const std::size_t item = npy::item_size(c.dtype);
    // Starting at 1 gives the rank 0 case its single element. A zero dimension makes the count 0,
    // so the loop below never runs and its division by a dimension is never reached with zero.
    std::size_t count = 1;
    for (std::size_t d : c.shape) count *= d;
    // Element at C index (i0, i1, ...) holds its C position as its byte
    // pattern; written at its Fortran position.
    std::vector<std::uint8_t> fortran(count * item), expected(count * item);
    for (std::size_t position = 0; position < count; ++position) {
      // Worked example for shape (2, 3): C position 4 splits into index (1, 1), and its Fortran
      // position is 1 * 1 + 1 * 2 = 3.
      std::size_t rest = position, fortran_position = 0, stride = 1;
      std::vector<std::size_t> index(c.shape.size());
      // Peels off the index from the last axis, which varies fastest in C order. The test with the
      // decrement inside lets the unsigned counter stop after axis 0 instead of wrapping round.
      for (std::size_t axis = c.shape.size(); axis-- > 0;) {
        index[axis] = rest % c.shape[axis];
        rest /= c.shape[axis];
      }
      // The stride starts at 1 on the first axis and grows by each dimension passed, which is what
      // makes the first axis vary fastest in the stored data.
      for (std::size_t axis = 0; axis < c.shape.size(); ++axis) {
        fortran_position += index[axis] * stride;
        stride *= c.shape[axis];
      }
      for (std::size_t b = 0; b < item; ++b) {
        // The step of 7 is larger than the 4-byte items, and the largest value is 23 * 7 + 3 =
        // 164, so no two elements share a byte value and any misplaced byte is noticed.
        const auto byte = static_cast<std::uint8_t>(position * 7 + b);
        expected[position * item + b] = byte;
        fortran[fortran_position * item + b] = byte;
      }
    }
    // The header is built with shape_text, so its output has to be a tuple the reader accepts,
    // including () for rank 0 and the comma in (5,).
    const std::string header = std::string("{'descr': '") + c.descr + "', 'fortran_order': True, 'shape': " +
                               npy::shape_text(c.shape) + ", }";
    const Array a = parse(image(1, header, fortran));
    EXPECT_EQ(a.dtype, c.dtype);
    EXPECT_EQ(a.shape, c.shape);
    EXPECT_EQ(a.data, expected);
  }
  // float64 converted on request, then reordered: np.asfortranarray of
  // [[1, 2, 3], [4, 5, 6]] stores 1 4 2 5 3 6.
  const double stored[6] = {1, 4, 2, 5, 3, 6};
  std::vector<std::uint8_t> data(sizeof stored);
  std::memcpy(data.data(), stored, sizeof stored);
  const std::vector<std::uint8_t> bytes = image(1, "{'descr': '<f8', 'fortran_order': True, 'shape': (2, 3), }", data);
  npy::ReadOptions options;
  options.float64_to_float32 = true;
  const Array a = npy::parse(bytes.data(), bytes.size(), options);
  float got[6];
  ASSERT_EQ(a.data.size(), sizeof got);
  std::memcpy(got, a.data.data(), sizeof got);
  // In C order the values are simply 1 to 6. Leaving out the reordering would give 1 4 2 5 3 6,
  // and reordering with the wrong item size would mix up bytes of different elements.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(got[i], static_cast<float>(i + 1));
  // A Fortran-ordered image cut short is refused like a C-ordered one.
  const std::vector<std::uint8_t> cut(bytes.begin(), bytes.end() - 1);
  EXPECT_THROW(npy::parse(cut.data(), cut.size(), options), npy::Error);
}

TEST(Npy, RejectsMalformedAndTruncatedInput) {
  const std::string good = "{'descr': '<f4', 'fortran_order': False, 'shape': (2,), }\n";
  const std::vector<std::uint8_t> eight(8, 0);
  // Kept as a whole so that a case below can take its first 40 bytes: the prefix and 30 of the 58
  // header bytes declared.
  std::vector<std::uint8_t> good_file = image(1, good, eight);
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
    // A part of the expected error text, not the whole of it, so the wording around it may change.
    const char* message;
  };
  // Each image is meant to have one fault, so the data is usually the 8 bytes the shape calls for.
  // In the overflow case 2^32 * 2^32 is 2^64, which wraps to 0 in 64 bits and would otherwise pass
  // for an empty array. The control character case gives its length, 19, because the string
  // constructor would otherwise stop at the embedded zero.
  const Case cases[] = {
      {"empty file", {}, "not a .npy file"},
      {"wrong magic", {'P', 'K', 3, 4, 0, 0, 0, 0, 0, 0, 0, 0}, "not a .npy file"},
      {"magic only", {0x93, 'N', 'U', 'M', 'P', 'Y'}, "truncated .npy header"},
      {"version 2.0 prefix cut", {0x93, 'N', 'U', 'M', 'P', 'Y', 2, 0, 10, 0}, "truncated .npy header"},
      {"version 3.0", image(3, good, eight), "unsupported .npy format version 3.0"},
      {"version 1.1", {0x93, 'N', 'U', 'M', 'P', 'Y', 1, 1, 0, 0}, "unsupported .npy format version 1.1"},
      {"header longer than the file", {good_file.begin(), good_file.begin() + 40}, "it declares"},
      {"float64", image(1, "{'descr': '<f8', 'fortran_order': False, 'shape': (1,), }", eight),
       "unsupported dtype '<f8'"},
      {"big-endian", image(1, "{'descr': '>f4', 'fortran_order': False, 'shape': (2,), }", eight),
       "big-endian"},
      {"missing key", image(1, "{'descr': '<f4', 'fortran_order': False}", eight), "are all required"},
      {"unknown key", image(1, "{'descr': '<f4', 'fortran_order': False, 'shape': (2,), 'x': 1}", eight),
       "unexpected key 'x'"},
      {"shape not a tuple", image(1, "{'descr': '<f4', 'fortran_order': False, 'shape': (2)}", eight),
       "trailing comma"},
      {"negative dimension", image(1, "{'descr': '<f4', 'fortran_order': False, 'shape': (-2,)}", eight),
       "non-negative"},
      {"dimension beyond 64 bits",
       image(1, "{'descr': '<f4', 'fortran_order': False, 'shape': (99999999999999999999999,)}", eight),
       "too large"},
      {"element count overflow",
       image(1, "{'descr': '<f4', 'fortran_order': False, 'shape': (4294967296, 4294967296)}", eight),
       "overflows"},
      {"misplaced quote", image(1, "{'descr': '<f4, 'fortran_order': False}", eight), "expected ',' or '}'"},
      {"string runs to the end", image(1, "{'descr", eight), "unterminated string"},
      {"bad fortran_order", image(1, "{'descr': '<f4', 'fortran_order': 0, 'shape': (2,)}", eight),
       "True or False"},
      {"control character", image(1, std::string("{'descr': '<f4',\0 }", 19), eight), "control character"},
      {"text after the dict", image(1, good + "x", eight), "unexpected text after the dict"},
      {"no closing brace", image(1, "{'descr': '<f4'", eight), "expected ',' or '}'"},
      {"truncated data", image(1, good, {1, 2, 3, 4, 5}), "truncated data: shape (2,) of float32 needs 8 bytes, the file holds 5"},
      {"trailing bytes", image(1, good, std::vector<std::uint8_t>(9, 0)), "1 unexpected bytes after the data"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      parse(c.bytes);
      // Reached when parse returns normally. The failure is recorded without leaving the test, so
      // the remaining cases still run.
      ADD_FAILURE() << "accepted";
    } catch (const npy::Error& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
}

TEST(Npy, EveryPrefixOfAValidFileIsRejectedCleanly) {
  const std::int32_t values[3] = {7, -8, 9};
  const std::vector<std::uint8_t> bytes = npy::serialize(npy::make_array(DType::Int32, {3}, values));
  // Runs from the empty prefix to the file less one byte, so the cuts fall in the magic, the
  // length field, the dict, the padding and the data. The full file is then read to show that it
  // was valid to begin with.
  for (std::size_t size = 0; size < bytes.size(); ++size) {
    EXPECT_THROW(npy::parse(bytes.data(), size), npy::Error) << "prefix of " << size << " bytes";
  }
  EXPECT_NO_THROW(npy::parse(bytes.data(), bytes.size()));
}

TEST(Npy, FilesCarryTheirPathInErrors) {
  // The process id keeps test processes running at the same time from writing to each other's
  // file.
  const std::string path = ::testing::TempDir() + "npy_file_test_" + std::to_string(getpid()) + ".npy";
  const std::int16_t values[4] = {1, 2, 3, 4};
  npy::save(path, npy::make_array(DType::Int16, {2, 2}, values));
  const Array back = npy::load(path);
  EXPECT_EQ(back.shape, (std::vector<std::size_t>{2, 2}));
  EXPECT_EQ(0, std::memcmp(back.data.data(), values, sizeof values));

  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before load opens it.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << "not numpy";
  try {
    npy::load(path);
    ADD_FAILURE() << "accepted";
  } catch (const npy::Error& e) {
    // A reverse search limited to position 0 is a starts-with test: the path must come first, and
    // text may follow the message.
    EXPECT_EQ(std::string(e.what()).rfind(path + ": not a .npy file", 0), 0u) << e.what();
  }
  std::remove(path.c_str());
  // With the file removed, load must report the failed open as npy::Error too; the line after asks
  // the same of a save into a directory that does not exist.
  EXPECT_THROW(npy::load(path), npy::Error);
  EXPECT_THROW(npy::save(::testing::TempDir() + "no/such/dir/x.npy", back), npy::Error);
}

// Hostile files given to the file reader: it looks before it reads. What is
// not a regular file is refused with the path at once (a FIFO without a
// writer does not block, /dev/zero is not read without end); the header is
// read first, and the data only when its size is the header's and the
// file's (a sparse 3 GB file of the wrong shape is refused unread); a
// header beyond the limit and dimensions whose product overflows are
// refused with the limit.
TEST(Npy, HostileFilesAreRefusedBeforeTheirDataIsRead) {
  const std::string dir = ::testing::TempDir() + "npy_hostile_" + std::to_string(getpid());
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  // Writes the bytes to a file in the test directory and returns its path, so a case in the table
  // can create its file and name it in one expression. The stream is closed before the return.
  const auto write = [&](const std::string& name, const std::vector<std::uint8_t>& bytes) {
    const std::string path = dir + "/" + name;
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
    return path;
  };
  const std::string good = "{'descr': '<f4', 'fortran_order': False, 'shape': (2,), }\n";
  const std::string fifo = dir + "/fifo.npy";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string zero_link = dir + "/zero.npy";
  ASSERT_EQ(::symlink("/dev/zero", zero_link.c_str()), 0);
  const std::string sparse = write("sparse.npy", image(1, good, std::vector<std::uint8_t>(8, 0)));
  // Extends the 76-byte file with a hole, so it takes up almost no disk space. The excess is
  // 3000000000 - 76 = 2999999924 bytes, the number in the expected message.
  ASSERT_EQ(::truncate(sparse.c_str(), 3000000000LL), 0);
  // In version 2 the length is in bytes 8 to 11, low byte first. Byte 11 is already 0, so the
  // changes below make it 0x00200000, or 2097152.
  std::vector<std::uint8_t> big_header = image(2, good);
  big_header[8] = 0;
  big_header[9] = 0;
  big_header[10] = 0x20;  // 2 MiB declared
  // Fills the file up to the declared length after the 12-byte prefix, so the header is really
  // there and the limit is the reason for refusal, not truncation.
  big_header.resize(12 + (2u << 20), ' ');
  const std::vector<std::uint8_t> whole = image(2, good);
  // Keeps the 12-byte prefix and 18 of the 58 header bytes, the two numbers the message reports.
  const std::vector<std::uint8_t> header_cut(whole.begin(), whole.begin() + 30);

  struct Case {
    std::string what;
    std::string path;
    std::string message;  // after "PATH: "
  };
  // The write calls run while the table is built, so the files exist before the loop starts. The
  // four dimensions of 65536 multiply to 2^64, which wraps to 0 in 64 bits; the limit quoted in
  // the message is 2^40 bytes.
  const Case cases[] = {
      {"a FIFO without a writer", fifo, "not a regular file (a FIFO)"},
      {"/dev/zero", "/dev/zero", "not a regular file (a character device)"},
      {"a link to /dev/zero", zero_link, "not a regular file (a character device)"},
      {"a directory", dir, "not a regular file (a directory)"},
      {"a missing file", dir + "/missing.npy", "cannot open for reading"},
      {"truncated data", write("cut.npy", image(1, good, {1, 2, 3})),
       "truncated data: shape (2,) of float32 needs 8 bytes, the file holds 3"},
      {"a header longer than the file", write("short.npy", header_cut), "truncated .npy header: it declares 58 bytes, the file holds 18"},
      {"a header beyond the limit", write("header.npy", big_header),
       "the .npy header declares 2097152 bytes, beyond the limit of 1048576"},
      {"overflowing dimensions",
       write("dims.npy", image(1, "{'descr': '<i2', 'fortran_order': False, 'shape': (65536, 65536, 65536, 65536), }", {})),
       "array size overflows: shape (65536, 65536, 65536, 65536) of 2-byte elements holds more than the limit of "
       "1099511627776 bytes"},
      {"3 GB of the wrong shape", sparse, "2999999924 unexpected bytes after the data of shape (2,)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      npy::load(c.path);
      ADD_FAILURE() << "accepted";
    } catch (const npy::Error& e) {
      // Compares the whole message, unlike the table of malformed images above, so any change to
      // the reader's wording or numbers has to be made here too. For the link, the path expected
      // is the link's own, not its target's.
      EXPECT_EQ(std::string(e.what()), c.path + ": " + c.message);
    }
  }
  // The directory can be removed only once it is empty, so a case that creates a new file needs
  // its name in this list. Removing zero.npy deletes the link and leaves the device alone.
  for (const char* name : {"fifo.npy", "zero.npy", "sparse.npy", "cut.npy", "short.npy", "header.npy", "dims.npy"}) {
    std::remove((dir + "/" + name).c_str());
  }
  ::rmdir(dir.c_str());
}

}  // namespace
