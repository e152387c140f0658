// Keeps the support library non-empty; shared helpers live beside it.
namespace zorvik::testsupport {
int support_library_anchor = 0;
}
