#pragma once

// A small page-layout layer on cairo + pango: a document with one frame per page,
// page callbacks and flowables that wrap, split and draw.
#include "app/rendering/pdf/document.h"
#include "app/rendering/pdf/flowables.h"
#include "app/rendering/pdf/font_set.h"
#include "app/rendering/pdf/paragraph_markup.h"
#include "app/rendering/pdf/table.h"
