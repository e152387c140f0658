#include "models/mail.h"
