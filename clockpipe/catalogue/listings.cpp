// Placeholder: replaced by the listing commands.
#include "catalogue/listings.h"

namespace clockpipe {

int runListing(Mode) { return 0; }

}  // namespace clockpipe
