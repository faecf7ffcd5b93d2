/*
 * Gives the abstract indicator source its one out-of-line definition, a defaulted destructor.
 */
#include "Hushwright/UI/IndicatorSource.h"

namespace Hushwright::UI {

IndicatorSource::~IndicatorSource() = default;

}  // namespace Hushwright::UI
