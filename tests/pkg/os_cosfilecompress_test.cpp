/*
 * Pins the compressed stream byte by byte, checks each coding stage alone and then runs whole
 * streams both ways. Compression cuts the input into blocks of 65536 bytes; method 2 sorts a
 * block's rotations, codes the result move-to-front and then packs runs, while method 3 only packs
 * runs. Decompression undoes this from the sizes stored in the stream. The fixture keeps the work
 * buffer and the sort arrays that successive calls in a test share. Later tests pass short outputs
 * and damaged streams, and expect a failure that leaves the bytes past the stated size unchanged.
 */
#include "os_cosfilecompress.h"

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "os_coslog.h"
#include "os_cosmem.h"
#include "test_log.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes B(const std::string& a_str) { return Bytes(a_str.begin(), a_str.end()); }

uint32_t Le32(const uint8_t* a_pu8) {
  // The top byte is widened before the shift, because as a plain int a value of 0x80 or more would
  // run into the sign bit.
  return a_pu8[0] | a_pu8[1] << 8 | a_pu8[2] << 16 | static_cast<uint32_t>(a_pu8[3]) << 24;
}

void Put32(Bytes* a_pbytes, uint32_t a_u32) {
  for (int i = 0; i < 4; ++i) a_pbytes->push_back(static_cast<uint8_t>(a_u32 >> (8 * i)));
}

// A stream header with the given sizes and total.
Bytes Header(uint32_t a_u32HeaderSize, uint32_t a_u32BlockHeaderSize, uint64_t a_u64Total) {
  // The result is always 24 bytes, whatever header size it states: 8 for the tag, two sizes of 4,
  // and the total as low then high half. A test that states a larger size must add the extra bytes
  // itself.
  Bytes bytes = B("QXRCMP01");
  Put32(&bytes, a_u32HeaderSize);
  Put32(&bytes, a_u32BlockHeaderSize);
  Put32(&bytes, static_cast<uint32_t>(a_u64Total));
  Put32(&bytes, static_cast<uint32_t>(a_u64Total >> 32));
  return bytes;
}

// Appends one block: four 32-bit fields, filler up to the stated header size, then the stored
// bytes. a_u32Length is the length after unpacking and is written unchecked, so a test can make it
// disagree with the data. The stored size is taken from a_stored; to make that wrong, the finished
// stream has to be cut.
void Block(Bytes* a_pbytes, uint32_t a_u32Method, uint32_t a_u32Primary, uint32_t a_u32Length, const Bytes& a_stored,
           uint32_t a_u32HeaderSize = 16) {
  Put32(a_pbytes, a_u32Method);
  Put32(a_pbytes, a_u32Primary);
  Put32(a_pbytes, a_u32Length);
  Put32(a_pbytes, static_cast<uint32_t>(a_stored.size()));
  for (uint32_t i = 16; i < a_u32HeaderSize; ++i) a_pbytes->push_back(0xEE);
  a_pbytes->insert(a_pbytes->end(), a_stored.begin(), a_stored.end());
}

// The three sort members go by address into Compress and BWTTransform, which leave their arrays
// there for the next call, so they must stay together as one set.
class Compressor : public ::testing::Test {
 protected:
  // This body runs before the members are destroyed, so m_log and m_mem are still there while the
  // arrays are freed.
  ~Compressor() override {
    if (m_pu32Sorted != nullptr) OsMemFree(m_pu32Sorted, __FILE__, __LINE__, OS_LOG_MEMVIRTUAL, true);
    if (m_pu32Initial != nullptr) OsMemFree(m_pu32Initial, __FILE__, __LINE__, OS_LOG_MEMVIRTUAL, true);
  }

  EOSSTS Pack(const Bytes& a_input, uint32_t a_u32Method, Bytes* a_pout) {
    // OsFileCompressBound gives room for the worst case, so a failure here is not for lack of
    // output. The vector is cut to the real length only on success.
    a_pout->assign(OsFileCompressBound(a_input.size()), 0);
    uint32_t u32Length = 0;
    const EOSSTS eossts = Compress(a_pout->data(), static_cast<uint32_t>(a_pout->size()), &u32Length, a_input.data(),
                                   static_cast<uint32_t>(a_input.size()), a_u32Method, m_work.data(), &m_pu32Sorted,
                                   &m_pu32Initial, &m_u32Capacity);
    if (eossts == OS_STS_SUCCESS) a_pout->resize(u32Length);
    return eossts;
  }

  EOSSTS Unpack(const Bytes& a_stream, uint64_t a_u64Total, Bytes* a_pout) {
    // Decompress wants OS_FILECOMPRESS_ROOM bytes beyond the data itself; without them even a good
    // stream is refused.
    a_pout->assign(a_u64Total + OS_FILECOMPRESS_ROOM, 0);
    uint32_t u32Length = 0;
    const EOSSTS eossts = Decompress(a_pout->data(), static_cast<uint32_t>(a_pout->size()), &u32Length,
                                     a_stream.data(), static_cast<uint32_t>(a_stream.size()), m_work.data());
    if (eossts == OS_STS_SUCCESS) a_pout->resize(u32Length);
    return eossts;
  }

  // A failed ASSERT leaves only this helper, so a caller's loop goes on to its next input.
  void RoundTrip(const Bytes& a_input, uint32_t a_u32Method) {
    Bytes stream;
    ASSERT_EQ(OS_STS_SUCCESS, Pack(a_input, a_u32Method, &stream));
    Bytes back;
    ASSERT_EQ(OS_STS_SUCCESS, Unpack(stream, a_input.size(), &back));
    ASSERT_TRUE(back == a_input) << "method " << a_u32Method << " size " << a_input.size();
  }

  ostest::TestLog m_log;
  ostest::TestMem m_mem;
  Bytes m_work = Bytes(OS_FILECOMPRESS_WORK_SIZE);
  uint32_t* m_pu32Sorted = nullptr;
  uint32_t* m_pu32Initial = nullptr;
  uint32_t m_u32Capacity = 0;
};

// The rotation order by comparing whole rotations, for short blocks only.
Bytes NaiveTransform(const Bytes& a_block, std::vector<uint32_t>* a_pvrow) {
  const size_t n = a_block.size();
  std::vector<uint32_t> vrow(n);
  for (size_t i = 0; i < n; ++i) vrow[i] = static_cast<uint32_t>(i);
  // Equal rotations compare as equal and keep their index order. Each comparison can walk the
  // whole block, which is why this suits short blocks only.
  std::stable_sort(vrow.begin(), vrow.end(), [&](uint32_t a, uint32_t b) {
    for (size_t k = 0; k < n; ++k) {
      const uint8_t x = a_block[(a + k) % n];
      const uint8_t y = a_block[(b + k) % n];
      if (x != y) return x < y;
    }
    return false;
  });
  Bytes out(n);
  // The output is the byte just before each rotation's start, that is, the last column. Adding n -
  // 1 instead of subtracting 1 keeps row 0 from wrapping below zero. For "banana" the sorted
  // starts are 5, 3, 1, 0, 4, 2, which gives "nnbaaa".
  for (size_t i = 0; i < n; ++i) out[i] = a_block[(vrow[i] + n - 1) % n];
  if (a_pvrow != nullptr) *a_pvrow = vrow;
  return out;
}

// ---------------------------------------------------------------- the stored form

TEST_F(Compressor, BananaGivesTheKnownStream) {
  Bytes stream;
  ASSERT_EQ(OS_STS_SUCCESS, Pack(B("banana"), OS_FILECOMPRESS_BWT, &stream));
  Bytes want = Header(24, 16, 6);
  // The rotations give "nnbaaa", with the block itself in row 3. Move-to-front then codes n as
  // 0x6E and its repeat as 0. b is 0x62 but n has moved ahead of it, so 0x63; a is 0x61 with two
  // ahead, so also 0x63, then two zeros. No run is long enough to pack, so 0x06 announces six
  // literals. 24 + 16 + 7 bytes make 47.
  Block(&want, 2, 3, 6, {0x06, 0x6E, 0x00, 0x63, 0x63, 0x00, 0x00});
  ASSERT_EQ(47u, want.size());
  EXPECT_EQ(want, stream);

  // The stages on their own.
  uint8_t au8[8];
  uint32_t u32Primary = 0;
  // Null for the three sort arguments is accepted: a single call needs no arrays kept.
  ASSERT_EQ(OS_STS_SUCCESS, BWTTransform(au8, 6, B("banana").data(), 6, &u32Primary, nullptr, nullptr, nullptr));
  EXPECT_EQ(B("nnbaaa"), Bytes(au8, au8 + 6));
  EXPECT_EQ(3u, u32Primary);
  uint8_t au8Mtf[6];
  ASSERT_EQ(OS_STS_SUCCESS, MoveToFront(au8Mtf, 6, au8, 6));
  EXPECT_EQ((Bytes{0x6E, 0x00, 0x63, 0x63, 0x00, 0x00}), Bytes(au8Mtf, au8Mtf + 6));
}

TEST_F(Compressor, PackBitsVectors) {
  struct Case {
    Bytes input;
    Bytes want;
  };
  // A control byte up to 127 counts literals; with the top bit set, its low seven bits count
  // copies of the next byte. A run leaves its last byte to a literal, so "aaa" is two copies plus
  // one literal, 4 bytes for 3. The 300 bytes split into 127 + 127 + 45 copies and 1 literal. Two
  // equal bytes are not treated as a run.
  const Case acase[] = {
      {B("aaabbb"), {0x82, 0x61, 0x01, 0x61, 0x82, 0x62, 0x01, 0x62}},
      {B("aaaa"), {0x83, 0x61, 0x01, 0x61}},
      {Bytes(300, 0x61), {0xFF, 0x61, 0xFF, 0x61, 0xAD, 0x61, 0x01, 0x61}},
      {B("ab"), {0x02, 0x61, 0x62}},
      {B("a"), {0x01, 0x61}},
  };
  for (const Case& c : acase) {
    Bytes out(OsFileCompressBound(c.input.size()));
    uint32_t u32Length = 0;
    ASSERT_EQ(OS_STS_SUCCESS, PackBits(out.data(), static_cast<uint32_t>(out.size()), c.input.data(),
                                       static_cast<uint32_t>(c.input.size()), &u32Length));
    out.resize(u32Length);
    EXPECT_EQ(c.want, out);
  }
  // 127 literals fill a control byte; the next one opens another.
  Bytes literals(128);
  for (size_t i = 0; i < literals.size(); ++i) literals[i] = static_cast<uint8_t>(i);
  Bytes out(200);
  uint32_t u32Length = 0;
  ASSERT_EQ(OS_STS_SUCCESS, PackBits(out.data(), 200, literals.data(), 128, &u32Length));
  // 1 + 127 bytes for the full group and 1 + 1 for the last literal; the second control byte
  // therefore sits at offset 128.
  EXPECT_EQ(130u, u32Length);
  EXPECT_EQ(127, out[0]);
  EXPECT_EQ(1, out[128]);
}

TEST_F(Compressor, UnpackBitsControlBytes) {
  struct Case {
    Bytes input;
    Bytes want;
  };
  const Case acase[] = {
      {{0x41}, {}},                                     // one byte: nothing
      {{}, {}},                                         // empty
      {{0x80, 0x41, 0x01, 0x42}, {0x42}},               // 128 skips its byte
      {{0x01, 0x41, 0x00, 0x00, 0x01, 0x42}, B("AB")},  // 0 produces nothing
      {{0x83, 0x41, 0x05}, B("AAA")},                   // a last control byte is ignored
  };
  for (const Case& c : acase) {
    uint8_t au8[64];
    // Starting from 99 shows that the length is set to 0 even when there is nothing to unpack.
    uint32_t u32Length = 99;
    ASSERT_EQ(OS_STS_SUCCESS,
              UnpackBits(au8, sizeof(au8), c.input.data(), static_cast<uint32_t>(c.input.size()), &u32Length));
    EXPECT_EQ(c.want, Bytes(au8, au8 + u32Length));
  }
  // A literal run past the input's end, and output past the room, fail.
  uint8_t au8[8];
  uint32_t u32Length = 0;
  // Five literals are promised but two follow. This fails, unlike a control byte that is the very
  // last byte of the input.
  const uint8_t au8Short[] = {0x05, 0x41, 0x42};
  EXPECT_EQ(OS_STS_FAIL, UnpackBits(au8, sizeof(au8), au8Short, sizeof(au8Short), &u32Length));
  // 127 copies cannot go into 8 bytes.
  const uint8_t au8Long[] = {0xFF, 0x41};
  EXPECT_EQ(OS_STS_FAIL, UnpackBits(au8, sizeof(au8), au8Long, sizeof(au8Long), &u32Length));
}

TEST_F(Compressor, TwoBlocksAndAOneByteTransformBlock) {
  // One byte more than a full block, so the second block holds a single byte.
  Bytes input(65537);
  std::mt19937 rng(7);
  for (uint8_t& u8 : input) u8 = static_cast<uint8_t>('a' + rng() % 4);
  input.back() = 'z';
  Bytes stream;
  ASSERT_EQ(OS_STS_SUCCESS, Pack(input, OS_FILECOMPRESS_BWT, &stream));
  EXPECT_EQ(65537u, Le32(stream.data() + 16));
  // The first block header starts at 24; its unpacked length is 8 bytes in and its stored size 12
  // bytes in.
  EXPECT_EQ(65536u, Le32(stream.data() + 24 + 8));
  // The next block follows directly after the stored bytes, with no padding, so its place comes
  // from the first one's stored size.
  const size_t sizeSecond = 24 + 16 + Le32(stream.data() + 24 + 12);
  ASSERT_EQ(sizeSecond + 16 + 2, stream.size());
  EXPECT_EQ(2u, Le32(stream.data() + sizeSecond));
  // A block of one byte carries index 1, equal to its length. In longer blocks an index that high
  // is refused, so the inverse needs a special case for this.
  EXPECT_EQ(1u, Le32(stream.data() + sizeSecond + 4));  // primary index
  EXPECT_EQ(1u, Le32(stream.data() + sizeSecond + 8));
  EXPECT_EQ(0x01, stream[sizeSecond + 16]);
  EXPECT_EQ('z', stream[sizeSecond + 17]);  // the table restarts: 'z' is at its own place
  Bytes back;
  ASSERT_EQ(OS_STS_SUCCESS, Unpack(stream, input.size(), &back));
  EXPECT_TRUE(back == input);
}

TEST_F(Compressor, ReadsLongerHeadersBySizesStored) {
  // Header size 32 and block-header size 20: the extra bytes are skipped.
  Bytes stream = Header(32, 20, 5);
  // Header states 32 but writes 24 bytes; the filler makes up the difference.
  stream.resize(32, 0xEE);
  // Method 3 is packed runs and method 0 plain bytes, so one stream may mix methods. Their lengths
  // 2 and 3 add up to the total of 5, which is what ends the reading.
  Block(&stream, 3, 0, 2, {0x02, 'h', 'i'}, 20);
  Block(&stream, 0, 0, 3, B("abc"), 20);
  Bytes back;
  ASSERT_EQ(OS_STS_SUCCESS, Unpack(stream, 5, &back));
  EXPECT_EQ(B("hiabc"), back);

  // A total of 0 ends the stream at once, whatever follows.
  Bytes empty = Header(24, 16, 0);
  // Method 9 is unknown, so this stream would fail if the block were looked at.
  Block(&empty, 9, 0, 2, {0x02, 'h', 'i'});
  ASSERT_EQ(OS_STS_SUCCESS, Unpack(empty, 0, &back));
  EXPECT_TRUE(back.empty());
}

TEST_F(Compressor, EmptyInputAndUnknownMethodFailWithoutWriting) {
  Bytes out(64, 0xCC);
  uint32_t u32Length = 77;
  const uint8_t u8 = 'x';
  // First an input of length 0 with a valid method, then one byte with a method that does not
  // exist.
  EXPECT_EQ(OS_STS_FAIL, Compress(out.data(), 64, &u32Length, &u8, 0, 2, m_work.data(), &m_pu32Sorted,
                                  &m_pu32Initial, &m_u32Capacity));
  EXPECT_EQ(OS_STS_FAIL, Compress(out.data(), 64, &u32Length, &u8, 1, 1, m_work.data(), &m_pu32Sorted,
                                  &m_pu32Initial, &m_u32Capacity));
  EXPECT_EQ(Bytes(64, 0xCC), out);
  // The length is left alone as well, so it says nothing after such a failure.
  EXPECT_EQ(77u, u32Length);
  EXPECT_TRUE(m_log.Has("Programmer goofed..."));
  EXPECT_TRUE(m_log.Has("Looks like we need to add a new compression handler..."));
}

// Counts its calls in u32User, so the test can tell that none came after the cancel.
EOSSTS CancelOnFirst(OsFilePackageProgress* a_posfilepackageprogress) {
  ++a_posfilepackageprogress->u32User;
  return OS_STS_CANCEL;
}

TEST_F(Compressor, ProgressTakesFromTheBudgetAndACancelStopsAfterTheBlock) {
  Bytes input(200000, 'q');
  Bytes out(OsFileCompressBound(input.size()));
  OsFilePackageProgress progress{};
  uint64_t u64Budget = 1000;
  uint32_t u32Length = 0;
  EXPECT_EQ(OS_STS_CANCEL, Compress(out.data(), static_cast<uint32_t>(out.size()), &u32Length, input.data(),
                                    static_cast<uint32_t>(input.size()), 3, m_work.data(), &m_pu32Sorted,
                                    &m_pu32Initial, &m_u32Capacity, CancelOnFirst, &progress, &u64Budget));
  EXPECT_EQ(1u, progress.u32User);
  // The block took in 65536 bytes, but no more than the remaining budget of 1000 is reported, and
  // the budget then stands at 0.
  EXPECT_EQ(1000u, progress.u64BytesDone);
  EXPECT_EQ(0u, u64Budget);
  // The length is set on a cancel too: 24 for the stream header, 16 for the block header and the
  // stored bytes of the one finished block.
  EXPECT_EQ(40u + Le32(out.data() + 24 + 12), u32Length);
}

// ---------------------------------------------------------------- the rotation sort

// The sort gives the rotation order, also on runs and on blocks that
// repeat (where tied rows may go either way but the bytes may not).
TEST_F(Compressor, TransformMatchesTheRotationOrder) {
  std::mt19937 rng(11);
  std::vector<Bytes> vblock = {B("ab"), B("ba"), B("aa"), B("abab"), B("abcabcabc"), B("mississippi"),
                               Bytes(1000, 'x'), B("aab"), B("baa")};
  for (int k = 0; k < 40; ++k) {
    Bytes block(1 + rng() % 600);
    // One to four different byte values make long repeats common, which is where a rotation sort
    // has the most to compare.
    const uint32_t u32Alphabet = 1 + rng() % 4;
    for (uint8_t& u8 : block) u8 = static_cast<uint8_t>(rng() % u32Alphabet);
    vblock.push_back(block);
  }
  // 120 repeats of a 5-byte unit give 600 bytes in which each rotation has 119 equal ones.
  Bytes unit = B("abcab");
  Bytes periodic;
  for (int k = 0; k < 120; ++k) periodic.insert(periodic.end(), unit.begin(), unit.end());
  vblock.push_back(periodic);
  for (const Bytes& block : vblock) {
    std::vector<uint32_t> vrow;
    const Bytes want = NaiveTransform(block, &vrow);
    Bytes got(block.size());
    uint32_t u32Primary = 0;
    ASSERT_EQ(OS_STS_SUCCESS, BWTTransform(got.data(), static_cast<uint32_t>(got.size()), block.data(),
                                           static_cast<uint32_t>(block.size()), &u32Primary, &m_pu32Sorted,
                                           &m_pu32Initial, &m_u32Capacity));
    // Equal rotations also have equal bytes before them, so the order of tied rows cannot show in
    // the output.
    ASSERT_EQ(want, got) << "block of " << block.size();
    // The primary index names a row equal to the block itself.
    ASSERT_LT(u32Primary, block.size());
    Bytes back(block.size());
    // The index is tested through the inverse and not against the naive order, since with tied
    // rows more than one index is right.
    ASSERT_EQ(OS_STS_SUCCESS, BWTUntransform(back.data(), static_cast<uint32_t>(back.size()), got.data(),
                                             static_cast<uint32_t>(got.size()), u32Primary));
    ASSERT_EQ(block, back);
  }
}

TEST_F(Compressor, OneByteBlockInvertsAndBadPrimaryIndexesFail) {
  uint8_t u8Out = 0;
  const uint8_t u8In = 'k';
  // Index 1 is valid here only because the block has one byte.
  ASSERT_EQ(OS_STS_SUCCESS, BWTUntransform(&u8Out, 1, &u8In, 1, 1));
  EXPECT_EQ('k', u8Out);
  uint8_t au8[4];
  // Four bytes have rows 0 to 3, so 4 is the first index out of range. The last call has a good
  // index but an output one byte too short.
  EXPECT_EQ(OS_STS_FAIL, BWTUntransform(au8, 4, B("nnba").data(), 4, 4));
  EXPECT_EQ(OS_STS_FAIL, BWTUntransform(au8, 4, B("nnba").data(), 4, 9));
  EXPECT_EQ(OS_STS_FAIL, BWTUntransform(au8, 3, B("nnba").data(), 4, 1));
}

// ---------------------------------------------------------------- round trips

TEST_F(Compressor, RoundTripsOfRunsRandomAndText) {
  std::mt19937 rng(3);
  std::vector<Bytes> vinput;
  vinput.push_back(Bytes(1, 0));
  vinput.push_back(Bytes(65536, 0xAB));          // one run, one block
  vinput.push_back(Bytes(3 * 65536 + 5, 0x00));  // runs over several blocks
  Bytes triples;
  // Triples are the worst case for run packing, 4 bytes for each 3. The value wraps after 255, so
  // neighbouring triples still differ.
  for (int k = 0; triples.size() < 100000; ++k) triples.insert(triples.end(), 3, static_cast<uint8_t>(k));
  vinput.push_back(triples);
  // Random bytes hardly compress, so this covers streams that come out longer than their input.
  Bytes random(300000);
  for (uint8_t& u8 : random) u8 = static_cast<uint8_t>(rng());
  vinput.push_back(random);
  // 65536 is 17 * 3855 + 1, so a full block is not a whole number of periods: its rotations agree
  // over long stretches and differ only late.
  Bytes period;
  while (period.size() < 70000) period.push_back(static_cast<uint8_t>("0123456789abcdefg"[period.size() % 17]));
  vinput.push_back(period);
  std::string text;
  while (text.size() < 250000) {
    text += "2024-05-01 12:00:" + std::to_string(text.size() % 60) + " usb>>> transfer done...<" +
            std::to_string(rng() % 5000) + "> bytes:4096 pipe:<bulk-in>\n";
  }
  vinput.push_back(B(text));
  for (const Bytes& input : vinput) {
    RoundTrip(input, OS_FILECOMPRESS_BWT);
    RoundTrip(input, OS_FILECOMPRESS_PACKBITS);
  }
}

TEST_F(Compressor, TextShrinksAndRunsShrinkMore) {
  std::string text;
  for (int i = 0; text.size() < 200000; ++i) {
    text += "[" + std::to_string(i) + "] cfg>>> reading tag <scanner.timeout> from section <device>\n";
  }
  Bytes stream;
  ASSERT_EQ(OS_STS_SUCCESS, Pack(B(text), OS_FILECOMPRESS_BWT, &stream));
  EXPECT_LT(stream.size() * 4, text.size());
  ASSERT_EQ(OS_STS_SUCCESS, Pack(Bytes(65536, 'a'), OS_FILECOMPRESS_BWT, &stream));
  // The transform leaves one run, and move-to-front turns it into 0x61 and 65535 zeros. At 2 bytes
  // for each 127 zeros that is about 1080 bytes with the headers.
  EXPECT_LT(stream.size(), 2000u);
}

// ---------------------------------------------------------------- bounds

// A stream that does not fit the output fails before writing past it:
// runs of exactly three equal bytes code larger than they are.
TEST_F(Compressor, CompressNeverWritesPastTheOutput) {
  Bytes triples;
  for (int k = 0; triples.size() < 3 * 65536; ++k) triples.insert(triples.end(), 3, static_cast<uint8_t>(k));
  for (uint32_t u32Method : {OS_FILECOMPRESS_BWT, OS_FILECOMPRESS_PACKBITS}) {
    Bytes fits;
    ASSERT_EQ(OS_STS_SUCCESS, Pack(triples, u32Method, &fits));
    // One byte short, a little over the input's size, room for the headers but not the data, and
    // too little even for the 40 bytes of headers.
    for (size_t sizeShort : {fits.size() - 1, triples.size() + 100, static_cast<size_t>(100), static_cast<size_t>(30)}) {
      // A method whose stream is shorter than the input would succeed with the second size, so
      // that size is left out for it.
      if (sizeShort >= fits.size()) continue;
      // The buffer is really larger than the size passed on, so an overrun shows as changed filler
      // instead of damaging other memory.
      Bytes out(fits.size() + 64, 0xCC);
      uint32_t u32Length = 0;
      EXPECT_EQ(OS_STS_FAIL, Compress(out.data(), static_cast<uint32_t>(sizeShort), &u32Length, triples.data(),
                                      static_cast<uint32_t>(triples.size()), u32Method, m_work.data(),
                                      &m_pu32Sorted, &m_pu32Initial, &m_u32Capacity))
          << sizeShort;
      EXPECT_TRUE(std::all_of(out.begin() + sizeShort, out.end(), [](uint8_t u8) { return u8 == 0xCC; }))
          << "written past " << sizeShort;
    }
    // A stream that grows fits a buffer of exactly its length.
    if (u32Method != OS_FILECOMPRESS_PACKBITS) continue;
    Bytes out(fits.size());
    uint32_t u32Length = 0;
    EXPECT_EQ(OS_STS_SUCCESS, Compress(out.data(), static_cast<uint32_t>(out.size()), &u32Length, triples.data(),
                                       static_cast<uint32_t>(triples.size()), u32Method, m_work.data(),
                                       &m_pu32Sorted, &m_pu32Initial, &m_u32Capacity));
    EXPECT_EQ(fits, out);
  }
}

// Every stored size is checked against the input and the output; each
// hostile stream fails and nothing lands past the output's size.
TEST_F(Compressor, HostileStreamsFailInsideTheirBuffers) {
  // u32OutputSize is the size Decompress is told; the real buffer is larger.
  struct Case {
    const char* szName;
    Bytes stream;
    uint32_t u32OutputSize;
  };
  // Where the output is 1 << 21, lack of space is not the cause of the failure, so each such case
  // tests the fault its name gives. That holds only while the size stays well above
  // OS_FILECOMPRESS_ROOM.
  std::vector<Case> vcase;
  auto add = [&](const char* a_szName, Bytes a_stream, uint32_t a_u32OutputSize) {
    vcase.push_back({a_szName, std::move(a_stream), a_u32OutputSize});
  };
  add("short tag", B("QXRCMP"), 1 << 21);
  add("wrong tag", [] { Bytes b = Header(24, 16, 1); b[7] = '2'; return b; }(), 1 << 21);
  {
    Bytes b = Header(24, 16, 3);
    // The fields claim 3 bytes while 3000 are stored, so a check of the claimed length alone would
    // let the copy overrun the 1000-byte output.
    Block(&b, 0, 0, 3, Bytes(3000, 'x'));
    add("stored block longer than the output", b, 1000);
  }
  {
    Bytes b = Header(24, 16, 3);
    Block(&b, 0, 0, 3, B("abc"));
    b.resize(b.size() - 1);
    add("stored bytes past the input", b, 1 << 21);
  }
  {
    Bytes b = Header(24, 16, 3);
    // Only 8 of the 16 header bytes are present.
    Put32(&b, 3);
    Put32(&b, 0);
    add("truncated block header", b, 1 << 21);
  }
  {
    // Trusting a header size of 0 would put the stored bytes on top of the fields that describe
    // them.
    Bytes b = Header(24, 0, 3);
    Block(&b, 3, 0, 2, {0x02, 'h', 'i'});
    add("block-header size 0", b, 1 << 21);
  }
  {
    Bytes b = Header(24, 16, 2);
    Block(&b, 3, 0, 2, {0x02, 'h', 'i'});
    // The stream is well formed and unpacks to 2 bytes; 1000 bytes are refused only because the
    // extra room is missing.
    add("room past the output", b, 1000);
  }
  {
    Bytes b = Header(24, 16, 100000);
    // The claimed length exceeds a 65536-byte block. The output is larger here, so the refusal
    // does not come from the output size.
    Block(&b, 2, 0, 100000, {0xFF, 0x00});
    add("transform block longer than the work buffer", b, 1 << 22);
  }
  {
    Bytes b = Header(24, 16, 2);
    Block(&b, 2, 7, 2, {0x02, 0x00, 0x00});
    add("primary index past the block", b, 1 << 21);
  }
  {
    Bytes b = Header(24, 16, 2);
    // The packed bytes give 2, not the 3 claimed, and this shows only after unpacking.
    Block(&b, 3, 0, 3, {0x02, 'h', 'i'});
    add("unpacked length differs", b, 1 << 21);
  }
  {
    Bytes b = Header(24, 16, 2);
    Block(&b, 7, 0, 2, {0x02, 'h', 'i'});
    add("unknown method", b, 1 << 21);
  }
  for (const Case& c : vcase) {
    Bytes out(c.u32OutputSize + 4096, 0xCC);
    uint32_t u32Length = 0;
    EXPECT_EQ(OS_STS_FAIL, Decompress(out.data(), c.u32OutputSize, &u32Length, c.stream.data(),
                                      static_cast<uint32_t>(c.stream.size()), m_work.data()))
        << c.szName;
    EXPECT_TRUE(std::all_of(out.begin() + c.u32OutputSize, out.end(), [](uint8_t u8) { return u8 == 0xCC; }))
        << c.szName;
  }
  // The log gathers the messages of all the cases, so these checks come after the loop and do not
  // say which stream wrote which line.
  EXPECT_TRUE(m_log.Has("Not a compression file..."));
  EXPECT_TRUE(m_log.Has("Looks like we need to add a new decompression handler...7"));
  EXPECT_TRUE(m_log.Has("PackBits failed: error unpacking..."));
}

}  // namespace
