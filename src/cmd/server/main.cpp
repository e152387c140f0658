#include "app/run.h"

int main() { return zorvik::app::Run(); }
