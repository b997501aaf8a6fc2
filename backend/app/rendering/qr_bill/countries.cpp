#include "app/rendering/qr_bill/countries.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include "app/core/values/text/char_classes.h"
#include "app/core/values/text/search_key.h"
#include "app/rendering/qr_bill/character_set.h"

namespace zelmo::rendering::qr_bill {

namespace {

std::string upper(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

// The officially assigned ISO 3166-1 alpha-2 codes.
constexpr std::string_view ISO_COUNTRY_CODES =
    "AD AE AF AG AI AL AM AO AQ AR AS AT AU AW AX AZ BA BB BD BE BF BG BH BI BJ BL BM BN BO BQ "
    "BR BS BT BV BW BY BZ CA CC CD CF CG CH CI CK CL CM CN CO CR CU CV CW CX CY CZ DE DJ DK DM "
    "DO DZ EC EE EG EH ER ES ET FI FJ FK FM FO FR GA GB GD GE GF GG GH GI GL GM GN GP GQ GR GS "
    "GT GU GW GY HK HM HN HR HT HU ID IE IL IM IN IO IQ IR IS IT JE JM JO JP KE KG KH KI KM KN "
    "KP KR KW KY KZ LA LB LC LI LK LR LS LT LU LV LY MA MC MD ME MF MG MH MK ML MM MN MO MP MQ "
    "MR MS MT MU MV MW MX MY MZ NA NC NE NF NG NI NL NO NP NR NU NZ OM PA PE PF PG PH PK PL PM "
    "PN PR PS PT PW PY QA RE RO RS RU RW SA SB SC SD SE SG SH SI SJ SK SL SM SN SO SR SS ST SV "
    "SX SY SZ TC TD TF TG TH TJ TK TL TM TN TO TR TT TV TW TZ UA UG UM US UY UZ VA VC VE VG VI "
    "VN VU WF WS YE YT ZA ZM ZW";

// The cantons' abbreviations: after a Swiss postal code "FR" or "BE" is the canton,
// not France or Belgium.
constexpr std::string_view CANTON_CODES =
    "AG AI AR BE BL BS FR GE GL GR JU LU NE NW OW SG SH SO SZ TG TI UR VD VS ZG ZH";

bool in_code_list(std::string_view list, std::string_view code) {
    if (code.size() != 2) return false;
    for (std::size_t at = 0; at < list.size(); at += 3)
        if (list.substr(at, 2) == code) return true;
    return false;
}

// Country names in German, French, Italian and English, by their search key (case
// folded, without accents).
constexpr std::pair<std::string_view, std::string_view> COUNTRY_NAMES[] = {
    {"schweiz", "CH"},
    {"suisse", "CH"},
    {"svizzera", "CH"},
    {"svizra", "CH"},
    {"switzerland", "CH"},
    {"liechtenstein", "LI"},
    {"furstentum liechtenstein", "LI"},
    {"principaute de liechtenstein", "LI"},
    {"principato del liechtenstein", "LI"},
    {"deutschland", "DE"},
    {"bundesrepublik deutschland", "DE"},
    {"germany", "DE"},
    {"allemagne", "DE"},
    {"germania", "DE"},
    {"osterreich", "AT"},
    {"austria", "AT"},
    {"autriche", "AT"},
    {"frankreich", "FR"},
    {"france", "FR"},
    {"francia", "FR"},
    {"italien", "IT"},
    {"italia", "IT"},
    {"italie", "IT"},
    {"italy", "IT"},
    {"spanien", "ES"},
    {"espagne", "ES"},
    {"spagna", "ES"},
    {"spain", "ES"},
    {"espana", "ES"},
    {"portugal", "PT"},
    {"portogallo", "PT"},
    {"niederlande", "NL"},
    {"holland", "NL"},
    {"pays-bas", "NL"},
    {"paesi bassi", "NL"},
    {"netherlands", "NL"},
    {"the netherlands", "NL"},
    {"belgien", "BE"},
    {"belgique", "BE"},
    {"belgio", "BE"},
    {"belgium", "BE"},
    {"luxemburg", "LU"},
    {"luxembourg", "LU"},
    {"lussemburgo", "LU"},
    {"grossbritannien", "GB"},
    {"vereinigtes konigreich", "GB"},
    {"royaume-uni", "GB"},
    {"regno unito", "GB"},
    {"united kingdom", "GB"},
    {"great britain", "GB"},
    {"england", "GB"},
    {"usa", "US"},
    {"vereinigte staaten", "US"},
    {"etats-unis", "US"},
    {"stati uniti", "US"},
    {"united states", "US"},
    {"united states of america", "US"},
    {"danemark", "DK"},
    {"danimarca", "DK"},
    {"denmark", "DK"},
    {"schweden", "SE"},
    {"suede", "SE"},
    {"svezia", "SE"},
    {"sweden", "SE"},
    {"norwegen", "NO"},
    {"norvege", "NO"},
    {"norvegia", "NO"},
    {"norway", "NO"},
    {"finnland", "FI"},
    {"finlande", "FI"},
    {"finlandia", "FI"},
    {"finland", "FI"},
    {"polen", "PL"},
    {"pologne", "PL"},
    {"polonia", "PL"},
    {"poland", "PL"},
    {"tschechien", "CZ"},
    {"tschechische republik", "CZ"},
    {"republique tcheque", "CZ"},
    {"tchequie", "CZ"},
    {"repubblica ceca", "CZ"},
    {"czech republic", "CZ"},
    {"czechia", "CZ"},
    {"slowakei", "SK"},
    {"slovaquie", "SK"},
    {"slovacchia", "SK"},
    {"slovakia", "SK"},
    {"ungarn", "HU"},
    {"hongrie", "HU"},
    {"ungheria", "HU"},
    {"hungary", "HU"},
    {"slowenien", "SI"},
    {"slovenie", "SI"},
    {"slovenia", "SI"},
    {"kroatien", "HR"},
    {"croatie", "HR"},
    {"croazia", "HR"},
    {"croatia", "HR"},
    {"griechenland", "GR"},
    {"grece", "GR"},
    {"grecia", "GR"},
    {"greece", "GR"},
    {"irland", "IE"},
    {"irlande", "IE"},
    {"irlanda", "IE"},
    {"ireland", "IE"},
    {"monaco", "MC"},
    {"san marino", "SM"},
    {"saint-marin", "SM"},
    {"vatikanstadt", "VA"},
    {"vatikan", "VA"},
    {"vatican", "VA"},
    {"vaticano", "VA"},
};

// Places outside Switzerland that Swiss postal codes serve: the code with the
// town's search key, and the country the town lies in.
struct Exclave {
    std::string_view postal_code, town, country;
};
constexpr Exclave EXCLAVES[] = {
    {"8238", "busingen", "DE"},
    {"6911", "campione", "IT"},
};

}  // namespace

std::string prefix_country(std::string_view prefix) {
    const std::string code = upper(prefix);
    // Vehicle codes as Swiss addresses write them.
    static constexpr std::pair<std::string_view, std::string_view> vehicle[] = {
        {"D", "DE"}, {"A", "AT"}, {"F", "FR"}, {"I", "IT"}, {"FL", "LI"}};
    for (const auto& [from, to] : vehicle)
        if (code == from) return std::string(to);
    if (code.size() == 2 && in_code_list(ISO_COUNTRY_CODES, code)) return code;
    return "";
}

bool is_canton_code(std::string_view code) { return in_code_list(CANTON_CODES, upper(code)); }

std::string country_code_of(std::string_view line) {
    const std::string text = collapsed(line);
    if (text.size() == 2 && core::is_ascii_letter(text[0]) && core::is_ascii_letter(text[1])) {
        const std::string code = upper(text);
        // "FL", the vehicle code Swiss addresses write for Liechtenstein.
        if (code == "FL") return "LI";
        return in_code_list(ISO_COUNTRY_CODES, code) ? code : "";
    }
    const std::string key = core::normalize_search_key(text);
    for (const auto& [name, code] : COUNTRY_NAMES) {
        if (key == name) return std::string(code);
    }
    return "";
}

std::string country_of_postal_code(std::string_view postal_code) {
    if (postal_code.size() != 4 ||
        !std::all_of(postal_code.begin(), postal_code.end(), core::is_ascii_digit))
        return "";
    const int value = std::stoi(std::string(postal_code));
    return value >= 9485 && value <= 9498 ? "LI" : "CH";
}

std::string exclave_country(std::string_view postal_code, std::string_view town) {
    const std::string key = core::normalize_search_key(town);
    for (const Exclave& place : EXCLAVES) {
        if (postal_code == place.postal_code && key.starts_with(place.town))
            return std::string(place.country);
    }
    return "";
}

std::string country_of_postal_code(std::string_view postal_code, std::string_view town) {
    const std::string exclave = exclave_country(postal_code, town);
    return exclave.empty() ? country_of_postal_code(postal_code) : exclave;
}

}  // namespace zelmo::rendering::qr_bill
