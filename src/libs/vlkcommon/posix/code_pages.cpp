#include <algorithm>
#include <iterator>

#include "vlkcommon/charset.h"
#include "vlkcommon/posix/iconv_names.h"
#include "vlkcommon/utf16.h"

namespace {

struct iconv_page_t {
    unsigned code_page;
    const char* iconv_name;
};

// The code pages this build converts, with the C library's iconv name for each; to_utf16 and
// the character-set reader both convert through it. Code page 0 (the system's ANSI page,
// UTF-8 on Linux) and 65001 go through the UTF-8 decoder; the character-set reader decodes
// 1200, 1201, 12000 and 12001 itself, to_utf16 takes them from here. Every other code page of
// the encoding table (720, 708, the X-MAC-, X-IA5, X-ISCII and X-CP families, IBM-THAI, IBM00924,
// HZ-GB-2312, ...) has no iconv counterpart here and is copied unconverted, as for an unknown
// encoding name. Sorted by code page for the binary search.
constexpr iconv_page_t ICONV_PAGES[] = {
    {37, "CP037"},          {437, "CP437"},         {500, "CP500"},         {737, "CP737"},
    {775, "CP775"},         {850, "CP850"},         {852, "CP852"},         {855, "CP855"},
    {857, "CP857"},         {858, "CP858"},         {860, "CP860"},         {861, "CP861"},
    {862, "CP862"},         {863, "CP863"},         {864, "CP864"},         {865, "CP865"},
    {866, "CP866"},         {869, "CP869"},         {870, "CP870"},         {874, "CP874"},
    {875, "CP875"},         {932, "CP932"},         {936, "CP936"},         {949, "CP949"},
    {950, "CP950"},         {1026, "CP1026"},       {1047, "CP1047"},       {1140, "CP1140"},
    {1141, "CP1141"},       {1142, "CP1142"},       {1143, "CP1143"},       {1144, "CP1144"},
    {1145, "CP1145"},       {1146, "CP1146"},       {1147, "CP1147"},       {1148, "CP1148"},
    {1149, "CP1149"},       {1200, "UTF-16LE"},     {1201, "UTF-16BE"},     {1250, "CP1250"},       {1251, "CP1251"},       {1252, "CP1252"},
    {1253, "CP1253"},       {1254, "CP1254"},       {1255, "CP1255"},       {1256, "CP1256"},
    {1257, "CP1257"},       {1258, "CP1258"},       {1361, "JOHAB"},        {10000, "MACINTOSH"},
    {10007, "MAC-CYRILLIC"}, {10017, "MAC-UK"},     {12000, "UTF-32LE"},    {12001, "UTF-32BE"},
    {20127, "ASCII"},       {20273, "IBM273"},
    {20277, "IBM277"},      {20278, "IBM278"},      {20280, "IBM280"},      {20284, "IBM284"},
    {20285, "IBM285"},      {20290, "IBM290"},      {20297, "IBM297"},      {20420, "IBM420"},
    {20423, "IBM423"},      {20424, "IBM424"},      {20866, "KOI8-R"},      {20871, "IBM871"},
    {20880, "IBM880"},      {20905, "IBM905"},      {20932, "EUC-JP"},      {21025, "CP1025"},
    {21866, "KOI8-U"},      {28591, "ISO-8859-1"},  {28592, "ISO-8859-2"},  {28593, "ISO-8859-3"},
    {28594, "ISO-8859-4"},  {28595, "ISO-8859-5"},  {28596, "ISO-8859-6"},  {28597, "ISO-8859-7"},
    {28598, "ISO-8859-8"},  {28599, "ISO-8859-9"},  {28603, "ISO-8859-13"}, {28605, "ISO-8859-15"},
    {38598, "ISO-8859-8"},  {50220, "ISO-2022-JP"}, {50221, "ISO-2022-JP"}, {50222, "ISO-2022-JP"},
    {50225, "ISO-2022-KR"}, {51932, "EUC-JP"},      {51936, "EUC-CN"},      {51949, "EUC-KR"},
    {54936, "GB18030"},     {65000, "UTF-7"},
};

constexpr bool by_code_page(const iconv_page_t& a, const iconv_page_t& b)
{
    return a.code_page < b.code_page;
}

static_assert(std::is_sorted(std::begin(ICONV_PAGES), std::end(ICONV_PAGES), by_code_page));

constexpr unsigned DECODED_DIRECTLY[] = {CODE_PAGE_ACP, CODE_PAGE_UTF8};

}  // namespace

const char* iconv_name_of(unsigned code_page)
{
    const iconv_page_t key{code_page, nullptr};
    const auto* it = std::lower_bound(std::begin(ICONV_PAGES), std::end(ICONV_PAGES), key, by_code_page);
    return it != std::end(ICONV_PAGES) && it->code_page == code_page ? it->iconv_name : nullptr;
}

bool code_page_converts(unsigned code_page)
{
    return std::find(std::begin(DECODED_DIRECTLY), std::end(DECODED_DIRECTLY), code_page) != std::end(DECODED_DIRECTLY) ||
           iconv_name_of(code_page) != nullptr;
}

// to_utf16 converts through the same table: pages without an iconv name give no text.
std::u16string platform_to_utf16(unsigned code_page, const char* bytes, size_t n)
{
    return to_utf16_n(code_page, bytes, n);
}
