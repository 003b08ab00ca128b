// See cstddef. The SDK header takes this in only to put Windows' result-code macros out of the
// way; alone, there are none.
#pragma once
