#pragma once
// Everything in vl_text at once.
#include "internal/shared/text/base64.h"
#include "internal/shared/text/duration.h"
#include "internal/shared/text/ids.h"
#include "internal/shared/text/quote.h"
#include "internal/shared/text/timefmt.h"
#include "internal/shared/text/utf8.h"
