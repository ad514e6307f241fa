#include "wire_format/compression.hpp"

#include <zstd.h>

#include "config/tuning.hpp"

namespace vrelmox {

namespace {

// One compression and one decompression context per thread, made on first use: a one-shot call
// would build (and clear) a fresh context of some hundred kilobytes for every payload. The
// frames are the same as the one-shot calls make.
struct ZstdContexts {
  ZSTD_CCtx* compress = ZSTD_createCCtx();
  ZSTD_DCtx* decompress = ZSTD_createDCtx();
  ~ZstdContexts() {
    ZSTD_freeCCtx(compress);
    ZSTD_freeDCtx(decompress);
  }
};

ZstdContexts& zstd_contexts() {
  thread_local ZstdContexts contexts;
  return contexts;
}

}  // namespace

bool compression_offered(std::size_t length) {
  return length >= runtime_tuning::payload_compress_threshold() && length > 2;
}

CompressedPayload compress_payload(std::span<const std::uint8_t> payload) {
  CompressedPayload out;
  out.bytes = payload;
  if (!compression_offered(payload.size())) return out;
  // The capacity makes zstd give up as soon as the frame cannot save two bytes.
  out.frame.resize(payload.size() - 2);
  ZSTD_CCtx* context = zstd_contexts().compress;
  const std::size_t n = context ? ZSTD_compressCCtx(context, out.frame.data(), out.frame.size(),
                                                    payload.data(), payload.size(), 1)
                                : ZSTD_compress(out.frame.data(), out.frame.size(), payload.data(),
                                                payload.size(), 1);
  if (ZSTD_isError(n)) {
    out.frame = {};
    return out;
  }
  out.frame.resize(n);
  out.compressed = true;
  out.bytes = out.frame;
  return out;
}

Result<std::vector<std::uint8_t>> decompress_payload(std::span<const std::uint8_t> frame,
                                                     std::uint64_t expected_length) {
  // The length comes from a peer: reserve nothing before the frame's own declared size agrees
  // with it and both stay under the fixed limit.
  if (expected_length > kMaxWirePayloadBytes)
    return fail(CoreError::unpack("decompression failed"));
  const unsigned long long declared = ZSTD_getFrameContentSize(frame.data(), frame.size());
  if (declared == ZSTD_CONTENTSIZE_ERROR || declared == ZSTD_CONTENTSIZE_UNKNOWN ||
      declared > expected_length) {
    return fail(CoreError::unpack("decompression failed"));
  }
  if (declared < expected_length) return fail(CoreError::unpack("decompressed size mismatch"));
  std::vector<std::uint8_t> out(expected_length);
  ZSTD_DCtx* context = zstd_contexts().decompress;
  const std::size_t n =
      context ? ZSTD_decompressDCtx(context, out.data(), out.size(), frame.data(), frame.size())
              : ZSTD_decompress(out.data(), out.size(), frame.data(), frame.size());
  if (ZSTD_isError(n)) return fail(CoreError::unpack("decompression failed"));
  if (n != expected_length) return fail(CoreError::unpack("decompressed size mismatch"));
  return out;
}

}  // namespace vrelmox
