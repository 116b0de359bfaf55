// Base64 text of the appliance's stored secrets, on libcrypto.
//
// Contract:
// - QORVEncodingBase64Decode decodes a Base64 text strictly: only the
//   standard alphabet ("A-Z a-z 0-9 + /"), a length that is a multiple of
//   four, at most two "=" and only at the end, and the canonical form (the
//   unused bits of the last group are zero), so a text decodes only when
//   encoding its bytes gives the text back. Blanks, line breaks and the empty
//   text are no Base64 text. The result is malloc'ed with a zero byte after
//   the decoded bytes (so a decoded text can be read as one); its length
//   without that byte goes to `*pcbOut` when asked. Absent on failure
//   (ERR_BAD_PARAMETERS: not Base64; ERR_OUT_OF_MEMORY).
// - SzBase64EncodeOneLine encodes `cbData` bytes as one line, no line break:
//   malloc'ed, absent on failure. No bytes give the empty text.
// - SzBase64Encode encodes in lines of 64 characters, each ended by "\n"
//   (the last one shorter); no bytes give the empty text.
// The caller frees every result with free().
#pragma once

char* QORVEncodingBase64Decode(const char* szText, int* pcbOut);
char* SzBase64EncodeOneLine(const void* pData, int cbData);
char* SzBase64Encode(const void* pData, int cbData);
