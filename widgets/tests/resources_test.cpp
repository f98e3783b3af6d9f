// The generated blocks: every listed asset has its size and byte count and
// decodes, every block the product names has the bytes, kind and pixel size
// given for it; the three name indexes answer exactly the names they hold.
#include "KitResources.h"
#include "KivoFont.h"
#include "ResourceIndex.h"
#include "widget_fixture.h"

#include "BinaryData_presets.h"
#include "BinaryData_rooms.h"
#include "BinaryData_taptables.h"
#include "QTPro_bg_controlPanel.h"
#include "QTPro_bg_settings.h"
#include "QTPro_grid_2d.h"
#include "QTPro_grid_3d.h"
#include "kivo3Dbackgr.h"

#include <cstring>
#include <map>
#include <set>

using namespace widgettest;

namespace resources_test {

// Loads the asset's file from disk. An unreadable file leaves the block empty, which the callers
// catch with their size or decode checks.
juce::MemoryBlock readBlock(const ListedAsset& a)
{
    juce::MemoryBlock data;
    juce::File(juce::String(assetFile(a))).loadFileAsData(data);
    return data;
}

using Lookup = const char* (*)(const char*, int&);

// A name of the same hash: raise one byte by one and lower the next by 31.
std::string sameHashName(const std::string& name)
{
    // Works on a copy. For "watermark_png" the first pair qualifies: 'w' becomes 'x' and 'a' (97)
    // drops to 66, giving "xBtermark_png". The hash keeps its value because the raised byte's
    // extra 1 is multiplied by 31 while the next byte loses 31, as the h * 31 + c values checked
    // in HashesFollowTheRule imply.
    std::string other = name;
    for (std::size_t i = 0; i + 1 < other.size(); ++i)
    {
        // Keeps both changed bytes printable: the raised one ends at most at 126, and the lowered
        // one stays above 32.
        if (other[i] < 126 && other[i + 1] - 31 > 32)
        {
            other[i] = static_cast<char>(other[i] + 1);
            other[i + 1] = static_cast<char>(other[i + 1] - 31);
            return other;
        }
    }
    // Empty when no adjacent pair fits, e.g. a one-character name; the caller asserts against
    // this.
    return {};
}

// The embedded blocks as the resource index of the product names them: each
// identifier with its kind, its pixel size (width x height; 0 where none is
// given) and its byte count (-1 where the block brings its own).
enum class Kind
{
    png, // PNG content, whatever the name says
    jpeg,
    typeface,  // a zlib stream of a serialised custom typeface
    container, // an impulse-response container
    raw,       // an ambience record or a tap table
};

// One expected block: group and name as text for messages and lookups, the compiled-in pointer and
// size, and the expected kind, pixel size and byte count.
struct PartBlock
{
    const char* group;
    const char* name;
    const unsigned char* data;
    int size; // the embedded byte count
    Kind kind;
    // Expected pixel size; 0 x 0 for non-images and where none is given, which skips the size
    // check.
    int width, height;
    // Expected byte count, or -1 where only the block's own size exists.
    long bytes;
};

// Stringises namespace and identifier for the text fields, and pastes Size onto the identifier to
// reach the generated length constant. For example, BinaryData::watermark_png pairs with
// BinaryData::watermark_pngSize.
#define QP_BLOCK(ns, id, kind, w, h, bytes)                                                                            \
    PartBlock { #ns, #id, ns::id, ns::id##Size, Kind::kind, w, h, bytes }
// A 1x image and its 2x twin, twice as wide and high.
#define QP_PAIR(ns, stem, w, h, bytes1x)                                                                               \
    QP_BLOCK(ns, stem##1x_png, png, w, h, bytes1x), QP_BLOCK(ns, stem##2x_png, png, 2 * (w), 2 * (h), -1)

// Per group, as checked below: 41 BinaryData blocks, and 40 named Kivo::BinaryData images plus 54
// pairs (108 blocks). Then come 46 Kivo::BinaryData2 images and 7 Kivo::Fonts typefaces. Last are
// four background and grid pairs and one backdrop, whose groups are not counted.
const PartBlock kPartBlocks[] = {
    // BinaryData: 41 blocks, all in its index.
    QP_BLOCK(BinaryData, dropdownleft_png, png, 5, 24, 298),
    QP_BLOCK(BinaryData, dropdowncenter_png, png, 1, 24, 164),
    QP_BLOCK(BinaryData, dropdownright_png, png, 16, 24, 486),
    QP_BLOCK(BinaryData, knob_posneg_65px_png, png, 4160, 65, 33553),
    QP_BLOCK(BinaryData, knob_positif_65px_png, png, 4160, 65, 31923),
    QP_BLOCK(BinaryData, imlBtnSmall_png, png, 48, 24, 1889),
    QP_BLOCK(BinaryData, imlBoxes_png, png, 69, 23, 2133),
    QP_BLOCK(BinaryData, tabs1_png, png, 261, 65, 4775),
    QP_BLOCK(BinaryData, tabs2_png, png, 261, 65, 4919),
    QP_BLOCK(BinaryData, BackGrey3D_png, png, 402, 200, 5329),
    QP_BLOCK(BinaryData, BackRed3D_png, png, 399, 282, 73334),
    QP_BLOCK(BinaryData, QPSmall_zir, container, 0, 0, 3027973),
    QP_BLOCK(BinaryData, QPMedium_zir, container, 0, 0, 3027979),
    QP_BLOCK(BinaryData, QPLarge_zir, container, 0, 0, 6387707),
    QP_BLOCK(BinaryData, QPOpen_zir, container, 0, 0, 4448223),
    QP_BLOCK(BinaryData, QPSmallMono_amb, raw, 0, 0, 2016),
    QP_BLOCK(BinaryData, QPSmallStereo_amb, raw, 0, 0, 2016),
    QP_BLOCK(BinaryData, QPSmallSurround_amb, raw, 0, 0, 2016),
    QP_BLOCK(BinaryData, QPMediumMono_amb, raw, 0, 0, 2016),
    QP_BLOCK(BinaryData, QPMediumStereo_amb, raw, 0, 0, 2016),
    QP_BLOCK(BinaryData, QPMediumSurround_amb, raw, 0, 0, 2016),
    QP_BLOCK(BinaryData, QPLargeMono_amb, raw, 0, 0, 2016),
    QP_BLOCK(BinaryData, QPLargeStereo_amb, raw, 0, 0, 2016),
    QP_BLOCK(BinaryData, QPLargeSurround_amb, raw, 0, 0, 2016),
    QP_BLOCK(BinaryData, QPOpenMono_amb, raw, 0, 0, 2016),
    QP_BLOCK(BinaryData, QPOpenStereo_amb, raw, 0, 0, 2016),
    QP_BLOCK(BinaryData, QPOpenSurround_amb, raw, 0, 0, 2016),
    QP_BLOCK(BinaryData, QPAmbience1_txt_bin, raw, 0, 0, 5840),
    QP_BLOCK(BinaryData, QPAmbience2_txt_bin, raw, 0, 0, 5840),
    QP_BLOCK(BinaryData, imlBtnSM_png, png, 96, 24, -1),
    QP_BLOCK(BinaryData, sliderknob_png, png, 18, 36, -1),
    QP_BLOCK(BinaryData, watermark_png, png, 150, 47, 11671),
    QP_BLOCK(BinaryData, Melbourne_bin, typeface, 0, 0, 24908),
    QP_BLOCK(BinaryData, kivo3dbackdents_png, png, 586, 333, -1),
    QP_BLOCK(BinaryData, kivo3dbackdents2d_png, png, 586, 333, -1),
    QP_BLOCK(BinaryData, kivo3dbacknothing_png, png, 586, 333, -1),
    QP_BLOCK(BinaryData, settingsback_png, png, 586, 333, -1),
    QP_BLOCK(BinaryData, imlLED_png, png, 48, 24, -1),
    QP_BLOCK(BinaryData, lightambienceoff_png, png, 28, 22, -1),
    QP_BLOCK(BinaryData, lightambienceon_png, png, 28, 22, -1),
    QP_BLOCK(BinaryData, tabs3_png, png, 261, 65, -1),

    // Kivo::BinaryData: 40 named images (its index) and 54 1x/2x pairs.
    QP_BLOCK(Kivo::BinaryData, fader_shadow_png, png, 22, 38, 449),
    QP_BLOCK(Kivo::BinaryData, fader_cap_png, png, 22, 38, 702),
    QP_BLOCK(Kivo::BinaryData, fader_readout_wide_png, png, 40, 21, 2277),
    QP_BLOCK(Kivo::BinaryData, led_square_red_on_png, png, 24, 24, 1041),
    QP_BLOCK(Kivo::BinaryData, led_square_brown_off_png, png, 24, 24, 735),
    QP_BLOCK(Kivo::BinaryData, led_square_green_on_png, png, 24, 24, 1080),
    QP_BLOCK(Kivo::BinaryData, led_square_green_off_png, png, 24, 24, 774),
    QP_BLOCK(Kivo::BinaryData, led_square_red_tristate_png, png, 24, 24, 1854),
    QP_BLOCK(Kivo::BinaryData, meter_on_png, png, 8, 172, 1351),
    QP_BLOCK(Kivo::BinaryData, meter_off_png, png, 8, 172, 3489),
    QP_BLOCK(Kivo::BinaryData, led_round_red_on1_png, png, 23, 23, 801),
    QP_BLOCK(Kivo::BinaryData, led_round_red_off_png, png, 23, 23, 582),
    QP_BLOCK(Kivo::BinaryData, qp_trackname_textfield_png, png, 143, 24, 1163),
    QP_BLOCK(Kivo::BinaryData, knob_positive_big_png, png, 2624, 41, 14555),
    QP_BLOCK(Kivo::BinaryData, knob_positive_small_png, png, 2496, 39, 13563),
    QP_BLOCK(Kivo::BinaryData, knob_posneg_small_png, png, 2496, 39, 16604),
    QP_BLOCK(Kivo::BinaryData, dropdown_arrow_png, png, 8, 26, -1),
    QP_BLOCK(Kivo::BinaryData, dropdown_bus_png, png, 69, 23, -1),
    QP_BLOCK(Kivo::BinaryData, dropdown_left_png, png, 7, 26, -1),
    QP_BLOCK(Kivo::BinaryData, dropdown_mid_png, png, 1, 26, -1),
    QP_BLOCK(Kivo::BinaryData, dropdown_right_png, png, 7, 26, -1),
    QP_BLOCK(Kivo::BinaryData, fader_readout_png, png, 30, 21, -1),
    QP_BLOCK(Kivo::BinaryData, fader_strip_png, png, 6, 186, -1),
    QP_BLOCK(Kivo::BinaryData, led_oval_brown_off_png, png, 28, 22, -1),
    QP_BLOCK(Kivo::BinaryData, led_oval_yellow_on_png, png, 28, 22, -1),
    QP_BLOCK(Kivo::BinaryData, led_oval_brown_off_cropped_png, png, 20, 18, -1),
    QP_BLOCK(Kivo::BinaryData, led_oval_yellow_on_cropped_png, png, 20, 18, -1),
    QP_BLOCK(Kivo::BinaryData, led_round_brown_off_png, png, 23, 23, -1),
    QP_BLOCK(Kivo::BinaryData, led_round_red_on2_png, png, 23, 23, -1),
    QP_BLOCK(Kivo::BinaryData, led_round_yellow_on_png, png, 23, 23, -1),
    QP_BLOCK(Kivo::BinaryData, led_square_red_off_png, png, 24, 24, -1),
    QP_BLOCK(Kivo::BinaryData, led_square_yellow_off_png, png, 24, 24, -1),
    QP_BLOCK(Kivo::BinaryData, led_square_yellow_on_png, png, 24, 24, -1),
    QP_BLOCK(Kivo::BinaryData, meter_back_png, png, 24, 188, -1),
    QP_BLOCK(Kivo::BinaryData, scrollbar_bg_top_png, png, 5, 5, -1),
    QP_BLOCK(Kivo::BinaryData, scrollbar_bg_mid_png, png, 5, 1, -1),
    QP_BLOCK(Kivo::BinaryData, scrollbar_bg_bottom_png, png, 5, 5, -1),
    QP_BLOCK(Kivo::BinaryData, scrollbar_sl_top_png, png, 7, 4, -1),
    QP_BLOCK(Kivo::BinaryData, scrollbar_sl_mid_png, png, 7, 1, -1),
    QP_BLOCK(Kivo::BinaryData, scrollbar_sl_bottom_png, png, 7, 4, -1),
    QP_PAIR(Kivo::BinaryData, btn_xlrg_disabled, 40, 40, 1408),
    QP_PAIR(Kivo::BinaryData, btn_xlrg_faderlink_disabled, 40, 40, 1575),
    QP_PAIR(Kivo::BinaryData, btn_xlrg_faderlink_off, 40, 40, 1684),
    QP_PAIR(Kivo::BinaryData, btn_xlrg_faderlink_on, 40, 40, 2271),
    QP_PAIR(Kivo::BinaryData, btn_xlrg_green_off, 40, 40, -1),
    QP_PAIR(Kivo::BinaryData, btn_xlrg_green_on, 40, 40, -1),
    QP_PAIR(Kivo::BinaryData, btn_xlrg_red_off, 40, 40, 1033),
    QP_PAIR(Kivo::BinaryData, btn_xlrg_red_on, 40, 40, 1616),
    QP_PAIR(Kivo::BinaryData, btn_xlrg_safe, 40, 40, -1),
    QP_PAIR(Kivo::BinaryData, btn_xlrg_yellow_off, 40, 40, -1),
    QP_PAIR(Kivo::BinaryData, btn_xlrg_yellow_on, 40, 40, 1730),
    QP_PAIR(Kivo::BinaryData, led_blue_off, 23, 23, 653),
    QP_PAIR(Kivo::BinaryData, led_blue_on, 23, 23, 1118),
    QP_PAIR(Kivo::BinaryData, led_dent, 23, 23, -1),
    QP_PAIR(Kivo::BinaryData, led_green_of, 23, 23, 647),
    QP_PAIR(Kivo::BinaryData, led_green_on, 23, 23, 1115),
    QP_PAIR(Kivo::BinaryData, led_red_off, 23, 23, 647),
    QP_PAIR(Kivo::BinaryData, led_red_on, 23, 23, 1080),
    QP_PAIR(Kivo::BinaryData, led_yellow_off, 23, 23, 650),
    QP_PAIR(Kivo::BinaryData, led_yellow_on, 23, 23, 1097),
    QP_PAIR(Kivo::BinaryData, led_disbled, 23, 23, 635),
    QP_PAIR(Kivo::BinaryData, sliderknob, 30, 45, 1215),
    QP_PAIR(Kivo::BinaryData, sliderknob_disabled, 30, 45, 1183),
    QP_PAIR(Kivo::BinaryData, sliderknob_faderlink, 30, 45, 1588),
    QP_PAIR(Kivo::BinaryData, sliderknob_mini, 25, 30, -1),
    QP_PAIR(Kivo::BinaryData, sliderknob_mini_disabled, 25, 30, -1),
    QP_PAIR(Kivo::BinaryData, sliderknob_mini_faderlink, 25, 65, -1),
    QP_PAIR(Kivo::BinaryData, btn_pill_blue_off, 28, 22, -1),
    QP_PAIR(Kivo::BinaryData, btn_pill_blue_off_cropped, 20, 18, -1),
    QP_PAIR(Kivo::BinaryData, btn_pill_blue_on, 28, 22, -1),
    QP_PAIR(Kivo::BinaryData, btn_pill_blue_on_cropped, 20, 18, -1),
    QP_PAIR(Kivo::BinaryData, btn_pill_green_off, 28, 22, -1),
    QP_PAIR(Kivo::BinaryData, btn_pill_green_off_cropped, 20, 18, -1),
    QP_PAIR(Kivo::BinaryData, btn_pill_green_on, 28, 22, -1),
    QP_PAIR(Kivo::BinaryData, btn_pill_green_on_cropped, 20, 18, -1),
    QP_PAIR(Kivo::BinaryData, btn_pill_red_off, 28, 22, -1),
    QP_PAIR(Kivo::BinaryData, btn_pill_red_off_cropped, 20, 18, -1),
    QP_PAIR(Kivo::BinaryData, btn_pill_red_on, 28, 22, -1),
    QP_PAIR(Kivo::BinaryData, btn_pill_red_on_cropped, 20, 18, -1),
    QP_PAIR(Kivo::BinaryData, btn_pill_yellow_off, 28, 22, -1),
    QP_PAIR(Kivo::BinaryData, btn_pill_yellow_off_cropped, 20, 18, -1),
    QP_PAIR(Kivo::BinaryData, btn_pill_yellow_on, 28, 22, -1),
    QP_PAIR(Kivo::BinaryData, btn_pill_yellow_on_cropped, 20, 18, -1),
    QP_PAIR(Kivo::BinaryData, btn_pill_disabled, 28, 22, -1),
    QP_PAIR(Kivo::BinaryData, btn_pill_disabled_cropped, 20, 18, -1),
    QP_PAIR(Kivo::BinaryData, btn_sqr_blue_off, 24, 24, -1),
    QP_PAIR(Kivo::BinaryData, btn_sqr_blue_on, 24, 24, -1),
    QP_PAIR(Kivo::BinaryData, btn_sqr_green_off, 24, 24, -1),
    QP_PAIR(Kivo::BinaryData, btn_sqr_green_on, 24, 24, -1),
    QP_PAIR(Kivo::BinaryData, btn_sqr_red_off, 24, 24, -1),
    QP_PAIR(Kivo::BinaryData, btn_sqr_red_on, 24, 24, -1),
    QP_PAIR(Kivo::BinaryData, btn_sqr_yellow_off, 24, 24, -1),
    QP_PAIR(Kivo::BinaryData, btn_sqr_yellow_on, 24, 24, -1),
    QP_PAIR(Kivo::BinaryData, btn_sqr_disabled, 24, 24, -1),

    // Kivo::BinaryData2: 46 images.
    QP_BLOCK(Kivo::BinaryData2, qp_dropdown_send_png, png, 55, 23, 1494),
    QP_BLOCK(Kivo::BinaryData2, qp_fader_strip_png, png, 6, 186, 1784),
    QP_BLOCK(Kivo::BinaryData2, qp_tab1_png, png, 260, 65, -1),
    QP_BLOCK(Kivo::BinaryData2, qp_tab2_png, png, 260, 65, -1),
    QP_BLOCK(Kivo::BinaryData2, qp_tab3_png, png, 260, 65, -1),
    QP_BLOCK(Kivo::BinaryData2, knob2w65horiz_png, png, 4160, 65, -1),
    QP_BLOCK(Kivo::BinaryData2, knob3w65horiz_png, png, 4160, 65, -1),
    QP_BLOCK(Kivo::BinaryData2, qp_dot_blue_off_png, png, 33, 33, -1),
    QP_BLOCK(Kivo::BinaryData2, qp_dot_blue_on_png, png, 33, 33, -1),
    QP_BLOCK(Kivo::BinaryData2, qp_dot_brown_off_png, png, 33, 33, -1),
    QP_BLOCK(Kivo::BinaryData2, qp_dot_brown_on_png, png, 33, 33, -1),
    QP_BLOCK(Kivo::BinaryData2, qp_dot_green_off_png, png, 33, 33, -1),
    QP_BLOCK(Kivo::BinaryData2, qp_dot_green_on_png, png, 33, 33, -1),
    QP_BLOCK(Kivo::BinaryData2, qp_dot_grey_off_png, png, 33, 33, -1),
    QP_BLOCK(Kivo::BinaryData2, qp_dot_grey_on_png, png, 33, 33, -1),
    QP_BLOCK(Kivo::BinaryData2, qp_dot_khaki_off_png, png, 33, 33, -1),
    QP_BLOCK(Kivo::BinaryData2, qp_dot_khaki_on_png, png, 33, 33, -1),
    QP_BLOCK(Kivo::BinaryData2, qp_dot_purple_off_png, png, 33, 33, -1),
    QP_BLOCK(Kivo::BinaryData2, qp_dot_purple_on_png, png, 33, 33, -1),
    QP_BLOCK(Kivo::BinaryData2, qp_dot_red_off_png, png, 33, 33, -1),
    QP_BLOCK(Kivo::BinaryData2, qp_dot_red_on_png, png, 33, 33, -1),
    QP_BLOCK(Kivo::BinaryData2, qp_dot_white_off_png, png, 33, 33, -1),
    QP_BLOCK(Kivo::BinaryData2, qp_dot_white_on_png, png, 33, 33, -1),
    QP_BLOCK(Kivo::BinaryData2, qp_grid_front_png, png, 177, 177, -1),
    QP_BLOCK(Kivo::BinaryData2, qp_grid_top_png, png, 177, 177, -1),
    QP_BLOCK(Kivo::BinaryData2, qp_reference_jpg, png, 596, 415, -1),
    QP_BLOCK(Kivo::BinaryData2, qp_reference_fonts_and_colors_jpg, jpeg, 0, 0, -1),
    QP_BLOCK(Kivo::BinaryData2, qp_reference_objectlayer_png, png, 596, 415, -1),
    QP_BLOCK(Kivo::BinaryData2, boule_png, png, 119, 120, -1),
    QP_BLOCK(Kivo::BinaryData2, boule2_png, png, 119, 120, -1),
    QP_BLOCK(Kivo::BinaryData2, qp_dot_text_blue_l_off_png, png, 33, 33, -1),
    QP_BLOCK(Kivo::BinaryData2, qp_dot_text_blue_l_on_png, png, 33, 33, -1),
    QP_BLOCK(Kivo::BinaryData2, qp_dot_text_brown_c_off_png, png, 33, 33, -1),
    QP_BLOCK(Kivo::BinaryData2, qp_dot_text_brown_c_on_png, png, 33, 33, -1),
    QP_BLOCK(Kivo::BinaryData2, qp_dot_text_red_r_off_png, png, 33, 33, -1),
    QP_BLOCK(Kivo::BinaryData2, qp_dot_text_red_r_on_png, png, 33, 33, -1),
    QP_BLOCK(Kivo::BinaryData2, qp_dot_text_green_ls_off_png, png, 33, 33, -1),
    QP_BLOCK(Kivo::BinaryData2, qp_dot_text_green_ls_on_png, png, 33, 33, -1),
    QP_BLOCK(Kivo::BinaryData2, qp_dot_text_white_rs_off_png, png, 33, 33, -1),
    QP_BLOCK(Kivo::BinaryData2, qp_dot_text_white_rs_on_png, png, 33, 33, -1),
    QP_BLOCK(Kivo::BinaryData2, qp_dot_text_purple_lb_off_png, png, 33, 33, -1),
    QP_BLOCK(Kivo::BinaryData2, qp_dot_text_purple_lb_on_png, png, 33, 33, -1),
    QP_BLOCK(Kivo::BinaryData2, qp_dot_text_grey_rb_off_png, png, 33, 33, -1),
    QP_BLOCK(Kivo::BinaryData2, qp_dot_text_grey_rb_on_png, png, 33, 33, -1),
    QP_BLOCK(Kivo::BinaryData2, qp_dot_text_khaki_cs_off_png, png, 33, 33, -1),
    QP_BLOCK(Kivo::BinaryData2, qp_dot_text_khaki_cs_on_png, png, 33, 33, -1),

    // Kivo::Fonts: 7 typeface blocks (the last three are copies of the regular one).
    QP_BLOCK(Kivo::Fonts, melbourne_bold_dat, typeface, 0, 0, 100500),
    QP_BLOCK(Kivo::Fonts, melbourne_reg_dat, typeface, 0, 0, 100074),
    QP_BLOCK(Kivo::Fonts, PF_DinDisplay_Pro_reg_dat, typeface, 0, 0, 27813),
    QP_BLOCK(Kivo::Fonts, PF_DinDisplay_Pro_bold_dat, typeface, 0, 0, 27938),
    QP_BLOCK(Kivo::Fonts, PF_DinDisplay_Pro_regular10_dat, typeface, 0, 0, 27813),
    QP_BLOCK(Kivo::Fonts, PF_DinDisplay_Pro_regular11_dat, typeface, 0, 0, 27813),
    QP_BLOCK(Kivo::Fonts, PF_DinDisplay_Pro_regular12_dat, typeface, 0, 0, 27813),

    // One group per page background and grid, and the 3D backdrop.
    QP_PAIR(QTPro_bg_controlPanel, bg_qrixo_controls, 650, 445, 268958),
    QP_PAIR(QTPro_bg_settings, bg_qrixo_settings, 650, 445, 263654),
    QP_PAIR(QTPro_grid_2d, qrixo_grid_2d, 168, 188, -1),
    QP_PAIR(QTPro_grid_3d, qrixo_grid_3d, 168, 188, 43902),
    QP_BLOCK(kivo3Dbackgr, kivo3dbacknothing_png, png, 586, 415, -1),
};

#undef QP_PAIR
#undef QP_BLOCK

// The index of Kivo::BinaryData2, in its order: the group's first 30 blocks.
const char* const kBinaryData2Index[] = {
    "qp_tab3_png",
    "qp_fader_strip_png",
    "qp_dropdown_send_png",
    "knob2w65horiz_png",
    "knob3w65horiz_png",
    "qp_dot_blue_off_png",
    "qp_dot_blue_on_png",
    "qp_dot_brown_off_png",
    "qp_dot_brown_on_png",
    "qp_dot_green_off_png",
    "qp_dot_green_on_png",
    "qp_dot_grey_off_png",
    "qp_dot_grey_on_png",
    "qp_dot_khaki_off_png",
    "qp_dot_khaki_on_png",
    "qp_dot_purple_off_png",
    "qp_dot_purple_on_png",
    "qp_dot_red_off_png",
    "qp_dot_red_on_png",
    "qp_dot_white_off_png",
    "qp_dot_white_on_png",
    "qp_grid_front_png",
    "qp_grid_top_png",
    "qp_reference_jpg",
    "qp_reference_fonts_and_colors_jpg",
    "qp_reference_objectlayer_png",
    "qp_tab1_png",
    "qp_tab2_png",
    "boule_png",
    "boule2_png",
};

TEST(Assets, EveryListedBlockHasItsSizeAndByteCount)
{
    const auto assets = listedAssets();
    ASSERT_FALSE(assets.empty()) << "tools/uiassets.list not found";
    // perGroup counts listed assets per group. bySymbol keys each asset by "group::symbol" for the
    // 2x pairing further down.
    std::map<std::string, int> perGroup;
    int images = 0;
    std::map<std::string, const ListedAsset*> bySymbol;
    for (const auto& a : assets)
    {
        SCOPED_TRACE(a.group + "::" + a.symbol);
        ++perGroup[a.group];
        // The pointers stay valid because assets is not modified while bySymbol is in use.
        bySymbol[a.group + "::" + a.symbol] = &a;
        const juce::MemoryBlock data = readBlock(a);
        // An empty block stops here, so the byte reads below stay inside the data.
        ASSERT_GT(data.getSize(), 0u);
        // A negative count means the list gives none, and only decoding is checked.
        if (a.bytes >= 0)
        {
            EXPECT_EQ(static_cast<long>(data.getSize()), a.bytes);
        }
        // Font assets are not images; only their size is checked.
        if (a.style == "font")
            continue;
        ++images;
        const auto* bytes = static_cast<const unsigned char*>(data.getData());
        // JPEGs must start with 0xFF 0xD8. Every other style must carry the PNG signature,
        // whatever the file name suggests.
        if (a.style == "jpeg")
            EXPECT_TRUE(bytes[0] == 0xFF && bytes[1] == 0xD8) << "a real JPEG";
        else
            EXPECT_EQ(std::memcmp(bytes, "\x89PNG\r\n\x1A\n", 8), 0) << "PNG content, whatever the name";
        const juce::Image image = juce::ImageFileFormat::loadFrom(data.getData(), data.getSize());
        ASSERT_TRUE(image.isValid());
        EXPECT_EQ(image.getWidth(), a.width);
        EXPECT_EQ(image.getHeight(), a.height);
    }
    // 225 decoded images across all groups.
    EXPECT_EQ(images, 225);
    EXPECT_EQ(perGroup["BinaryData"], 23); // 22 images and a typeface; the engine adds 18
    EXPECT_EQ(perGroup["Kivo::BinaryData"], 148);
    EXPECT_EQ(perGroup["Kivo::BinaryData2"], 46);
    EXPECT_EQ(perGroup["Kivo::Fonts"], 7);

    // Every 2x image is twice its 1x sibling.
    int pairs = 0;
    for (const auto& [key, a] : bySymbol)
    {
        // Only keys ending exactly in "1x_png" start a pair. The twin swaps that suffix, e.g.
        // "...btn_xlrg_red_on1x_png" to "...btn_xlrg_red_on2x_png".
        const auto at = key.rfind("1x_png");
        if (at == std::string::npos || at + 6 != key.size())
            continue;
        const auto twin = bySymbol.find(key.substr(0, at) + "2x_png");
        // A 1x image without a 2x sibling is skipped.
        if (twin == bySymbol.end())
            continue;
        ++pairs;
        EXPECT_EQ(twin->second->width, 2 * a->width) << key;
        EXPECT_EQ(twin->second->height, 2 * a->height) << key;
    }
    // 54 pairs in Kivo::BinaryData plus the 4 page background and grid pairs.
    EXPECT_EQ(pairs, 54 + 4);

    // The blocks the plug-in embeds, by the names the product gives them:
    // each with its byte count, its kind and its pixel size.
    std::map<std::string, int> partGroups;
    for (const PartBlock& b : kPartBlocks)
    {
        SCOPED_TRACE(std::string(b.group) + "::" + b.name);
        ++partGroups[b.group];
        // Longer than 8 bytes, so the 8-byte signature comparison below reads inside the block.
        ASSERT_GT(b.size, 8);
        // A -1 leaves the byte count unchecked.
        if (b.bytes >= 0)
        {
            EXPECT_EQ(b.size, b.bytes);
        }
        switch (b.kind)
        {
        case Kind::png: EXPECT_EQ(std::memcmp(b.data, "\x89PNG\r\n\x1A\n", 8), 0) << "PNG content"; break;
        case Kind::jpeg: EXPECT_TRUE(b.data[0] == 0xFF && b.data[1] == 0xD8) << "a JPEG"; break;
        // Typeface blocks pass when Kivo::isTypefaceStream accepts their bytes and size.
        case Kind::typeface: EXPECT_TRUE(Kivo::isTypefaceStream(b.data, static_cast<size_t>(b.size))); break;
        case Kind::container: {
            // A 32-bit big-endian 15, then "MERLOXA IR data" in UTF-16 big-endian.
            const unsigned char head[] = {0, 0,   0, 15,  0, 'M', 0, 'E', 0, 'R', 0, 'L', 0, 'O', 0, 'X', 0, 'A',
                                          0, ' ', 0, 'I', 0, 'R', 0, ' ', 0, 'd', 0, 'a', 0, 't', 0, 'a'};
            EXPECT_EQ(std::memcmp(b.data, head, sizeof(head)), 0);
            break;
        }
        case Kind::raw: break;
        }
        // Only image kinds are decoded; typeface, container and raw blocks end at the header
        // checks.
        if (b.kind != Kind::png && b.kind != Kind::jpeg)
            continue;
        const juce::Image image = juce::ImageFileFormat::loadFrom(b.data, static_cast<size_t>(b.size));
        ASSERT_TRUE(image.isValid());
        // A zero width means no pixel size is given, as for the JPEG reference, so decoding alone
        // must succeed.
        if (b.width > 0)
        {
            EXPECT_EQ(image.getWidth(), b.width);
            EXPECT_EQ(image.getHeight(), b.height);
        }
    }
    // Only these four groups are counted; the background, grid and backdrop groups are neither
    // indexed nor counted here.
    EXPECT_EQ(partGroups["BinaryData"], 41);
    EXPECT_EQ(partGroups["Kivo::BinaryData"], 40 + 108);
    EXPECT_EQ(partGroups["Kivo::BinaryData2"], 46);
    EXPECT_EQ(partGroups["Kivo::Fonts"], 7);

    // The name indexes: all of BinaryData, the named Kivo::BinaryData images
    // (not the 1x/2x pairs), and the Kivo::BinaryData2 names in their order.
    std::set<std::string> secondIndex(std::begin(kBinaryData2Index), std::end(kBinaryData2Index));
    int indexed = 0;
    for (const PartBlock& b : kPartBlocks)
    {
        const std::string group = b.group, name = b.name;
        // A name belongs to a pair when it ends in "1x_png" or "2x_png", e.g. "sliderknob2x_png".
        // The length check keeps compare in range.
        const bool pair =
            name.size() > 6
            && (name.compare(name.size() - 6, 6, "1x_png") == 0 || name.compare(name.size() - 6, 6, "2x_png") == 0);
        Lookup lookup = nullptr;
        bool held = false;
        // BinaryData's index holds every block, Kivo::BinaryData's only its non-pair images, and
        // Kivo::BinaryData2's only the names in kBinaryData2Index.
        if (group == "BinaryData")
        {
            lookup = &BinaryData::getNamedResource;
            held = true;
        }
        else if (group == "Kivo::BinaryData")
        {
            lookup = &Kivo::BinaryData::getNamedResource;
            held = !pair;
        }
        else if (group == "Kivo::BinaryData2")
        {
            lookup = &Kivo::BinaryData2::getNamedResource;
            held = secondIndex.count(name) != 0;
        }
        // Kivo::Fonts and the page groups have no index and are skipped.
        if (lookup == nullptr)
            continue;
        // Starts at -1 so the lookup must write it: the block's size when held, 0 when not.
        int size = -1;
        const char* data = lookup(b.name, size);
        // A held name must yield exactly the compiled block pointer; a name outside the index must
        // yield null.
        EXPECT_EQ(data, held ? reinterpret_cast<const char*>(b.data) : nullptr) << group << " index, " << name;
        EXPECT_EQ(size, held ? b.size : 0) << group << " index, " << name;
        indexed += held ? 1 : 0;
    }
    // 41 + 40 + 30 = 111 names held in total.
    EXPECT_EQ(indexed, 41 + 40 + 30);
}

TEST(Assets, StripsHoldTheirFrames)
{
    // Knob strips: 64 frames of 65x65, the pointer turning from frame to frame.
    for (const auto* block : {BinaryData::knob_posneg_65px_png, BinaryData::knob_positif_65px_png})
    {
        // Picks the size constant belonging to the block being loaded.
        const int size = block == BinaryData::knob_posneg_65px_png ? BinaryData::knob_posneg_65px_pngSize
                                                                     : BinaryData::knob_positif_65px_pngSize;
        const juce::Image strip = juce::ImageFileFormat::loadFrom(block, static_cast<size_t>(size));
        // 64 frames laid side by side, each 65 pixels wide, so 4160 pixels.
        ASSERT_EQ(strip.getWidth(), 64 * 65);
        const auto frame = [&](int k) { return strip.getClippedImage({k * 65, 0, 65, 65}); };
        int distinct = 0;
        // Compares each frame with the one before it: 63 neighbouring pairs, each of which must
        // differ somewhere.
        for (int k = 1; k < 64; ++k)
        {
            const juce::Image a = frame(k - 1), b = frame(k);
            bool same = true;
            // Stops at the first differing pixel.
            for (int y = 0; y < 65 && same; ++y)
                for (int x = 0; x < 65 && same; ++x)
                    same = a.getPixelAt(x, y) == b.getPixelAt(x, y);
            distinct += same ? 0 : 1;
        }
        EXPECT_EQ(distinct, 63);
    }
    const juce::Image boxes = juce::ImageFileFormat::loadFrom(BinaryData::imlBoxes_png, BinaryData::imlBoxes_pngSize);
    ASSERT_EQ(boxes.getWidth(), 69);
    // Dark, amber, red: the frames' centres differ in hue.
    const juce::Colour dark = boxes.getPixelAt(11, 11), amber = boxes.getPixelAt(34, 11), red = boxes.getPixelAt(57, 11);
    EXPECT_LT(dark.getBrightness(), amber.getBrightness());
    EXPECT_GT(amber.getGreen(), red.getGreen());
}

TEST(ResourceIndex, EveryHeldNameGivesItsOwnBlockAndSize)
{
    struct Case
    {
        const char* group;
        Lookup lookup;
        int expected;
    };
    // The expected count also selects, below, where each group's names come from.
    const Case cases[] = {{"BinaryData", &BinaryData::getNamedResource, 41},
                          {"Kivo::BinaryData", &Kivo::BinaryData::getNamedResource, 40},
                          {"Kivo::BinaryData2", &Kivo::BinaryData2::getNamedResource, 30}};
    // BinaryData's index holds its listed assets plus 18 engine blocks absent from the asset list:
    // 23 + 18 = 41.
    std::vector<std::string> bdNames;
    for (const auto& a : listedAssets())
        if (a.group == "BinaryData")
            bdNames.push_back(a.symbol);
    for (const char* engine : {"QPSmall_zir", "QPMedium_zir", "QPLarge_zir", "QPOpen_zir", "QPSmallMono_amb",
                               "QPSmallStereo_amb", "QPSmallSurround_amb", "QPMediumMono_amb", "QPMediumStereo_amb",
                               "QPMediumSurround_amb", "QPLargeMono_amb", "QPLargeStereo_amb", "QPLargeSurround_amb",
                               "QPOpenMono_amb", "QPOpenStereo_amb", "QPOpenSurround_amb", "QPAmbience1_txt_bin",
                               "QPAmbience2_txt_bin"})
        bdNames.push_back(engine);

    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.group);
        std::vector<std::string> names;
        for (const auto& a : listedAssets())
        {
            if (a.group != c.group)
                continue;
            const bool pair = a.symbol.size() > 6 && (a.symbol.compare(a.symbol.size() - 6, 6, "1x_png") == 0 ||
                                                       a.symbol.compare(a.symbol.size() - 6, 6, "2x_png") == 0);
            // For Kivo::BinaryData only the named images are indexed, so pair members are dropped.
            if (c.expected == 40 && pair)
                continue;
            names.push_back(a.symbol);
        }
        // BinaryData and Kivo::BinaryData2 replace the list built above with their own name lists.
        if (c.expected == 41)
            names = bdNames;
        if (c.expected == 30)
            names.assign(std::begin(kBinaryData2Index), std::end(kBinaryData2Index));
        ASSERT_EQ(static_cast<int>(names.size()), c.expected);
        // Distinct pointers: if two names returned the same block, the set would end up smaller
        // than the count.
        std::set<const char*> blocks;
        for (const auto& name : names)
        {
            int size = -1;
            const char* data = c.lookup(name.c_str(), size);
            ASSERT_NE(data, nullptr) << name;
            EXPECT_GT(size, 0) << name;
            blocks.insert(data);
            // Each listed block's size is what the index reports.
            for (const auto& a : listedAssets())
                if (a.group == c.group && a.symbol == name)
                {
                    // Engine blocks have no asset entry, so only listed names get this check
                    // against the file's size on disk.
                    EXPECT_EQ(size, static_cast<int>(juce::File(juce::String(assetFile(a))).getSize())) << name;
                }
        }
        EXPECT_EQ(static_cast<int>(blocks.size()), c.expected) << "every name its own block";
    }

    // Spot checks, including an engine block whose size comes from its generated constant.
    int size = 0;
    EXPECT_EQ(BinaryData::getNamedResource("watermark_png", size), reinterpret_cast<const char*>(BinaryData::watermark_png));
    EXPECT_EQ(size, 11671);
    EXPECT_EQ(BinaryData::getNamedResource("QPLarge_zir", size), reinterpret_cast<const char*>(BinaryData::QPLarge_zir));
    EXPECT_EQ(size, BinaryData::QPLarge_zirSize);
    EXPECT_EQ(BinaryData::getNamedResource("QPAmbience2_txt_bin", size), reinterpret_cast<const char*>(BinaryData::QPAmbience2_txt_bin));
    EXPECT_EQ(size, 5840);
    EXPECT_EQ(Kivo::BinaryData2::getNamedResource("qp_tab3_png", size), reinterpret_cast<const char*>(Kivo::BinaryData2::qp_tab3_png));
    EXPECT_EQ(Kivo::BinaryData::getNamedResource("meter_off_png", size), reinterpret_cast<const char*>(Kivo::BinaryData::meter_off_png));
    EXPECT_EQ(size, 3489);
}

TEST(ResourceIndex, NamesItDoesNotHoldGiveNullAndZero)
{
    struct Case
    {
        Lookup lookup;
        const char* name;
    };
    // Misses cover the empty name, a null pointer and near-miss spellings. They also cover names
    // from another group, a pair member, a Kivo::BinaryData2 block past the first 30, and a single
    // non-ASCII byte.
    const Case cases[] = {
        {&BinaryData::getNamedResource, ""},
        {&BinaryData::getNamedResource, nullptr},
        {&BinaryData::getNamedResource, "watermark.png"},         // a dot for the last underscore
        {&BinaryData::getNamedResource, "Watermark_png"},         // another letter case
        {&BinaryData::getNamedResource, "sliderknob1x_png"},      // Kivo::BinaryData's
        {&Kivo::BinaryData::getNamedResource, "tabs1_png"},       // BinaryData's
        {&Kivo::BinaryData::getNamedResource, "sliderknob1x_png"}, // a 1x/2x pair: not indexed
        {&Kivo::BinaryData::getNamedResource, "qp_tab3_png"},
        {&Kivo::BinaryData2::getNamedResource, "qp_dot_text_blue_l_on_png"}, // past the first 30
        {&Kivo::BinaryData2::getNamedResource, "meter_on_png"},
        {&Kivo::BinaryData2::getNamedResource, "\xE9"},
    };
    for (const Case& c : cases)
    {
        // A non-zero start shows that the lookup resets size to 0 on a miss.
        int size = 12345;
        EXPECT_EQ(c.lookup(c.name, size), nullptr) << (c.name != nullptr ? c.name : "(null)");
        EXPECT_EQ(size, 0);
    }
}

TEST(ResourceIndex, HashesFollowTheRuleAndAnEqualHashIsNotEnough)
{
    // The expected values fit h = h * 31 + c over the bytes, starting from 0: "ab" gives 97 * 31 +
    // 98 = 3105.
    EXPECT_EQ(Kivo::ResourceIndex::hashName("ab"), 3105);
    // The byte counts as signed, so 0xE9 contributes 233 - 256 = -23.
    EXPECT_EQ(Kivo::ResourceIndex::hashName("\xE9"), -23);
    // A known collision: 65 * 31 + 97 = 2112 = 66 * 31 + 66.
    EXPECT_EQ(Kivo::ResourceIndex::hashName("Aa"), Kivo::ResourceIndex::hashName("BB"));

    // A different name with an identifier's hash used to find that block.
    const std::pair<Lookup, const char*> held[] = {{&BinaryData::getNamedResource, "watermark_png"},
                                                   {&BinaryData::getNamedResource, "QPSmall_zir"},
                                                   {&Kivo::BinaryData::getNamedResource, "fader_cap_png"},
                                                   {&Kivo::BinaryData2::getNamedResource, "boule2_png"}};
    for (const auto& [lookup, name] : held)
    {
        const std::string twin = sameHashName(name);
        ASSERT_FALSE(twin.empty());
        ASSERT_NE(twin, name);
        ASSERT_EQ(Kivo::ResourceIndex::hashName(twin.c_str()), Kivo::ResourceIndex::hashName(name));
        int size = 1;
        // The genuine name still resolves.
        EXPECT_NE(lookup(name, size), nullptr);
        // A lookup going by hash alone would return the block for the twin. The index must compare
        // the name itself and report a miss with size 0.
        EXPECT_EQ(lookup(twin.c_str(), size), nullptr) << twin << " shares the hash of " << name;
        EXPECT_EQ(size, 0);
    }
}

TEST(Assets, ContactSheetsForPeople)
{
    // Every small 1x image on one sheet, and the first frames of each strip.
    std::vector<juce::Image> small, strips;
    for (const auto& a : listedAssets())
    {
        // Skips fonts, JPEGs and every 2x image; the rest must decode.
        if (a.style == "font" || a.style == "jpeg" || a.symbol.find("2x_png") != std::string::npos)
            continue;
        juce::MemoryBlock data = readBlock(a);
        const juce::Image image = juce::ImageFileFormat::loadFrom(data.getData(), data.getSize());
        ASSERT_TRUE(image.isValid()) << a.symbol;
        // Knob strips are cut to their first 12 frames, taking each frame as wide as the strip is
        // high. The min keeps shorter strips whole.
        if (a.style == "knobstrip")
            strips.push_back(image.getClippedImage({0, 0, std::min(image.getWidth(), image.getHeight() * 12), image.getHeight()}));
        else if (a.width <= 72 && a.height <= 72)
            small.push_back(image);
    }
    // 76-pixel cells, 16 per row, with rows rounded up: 150 small images need (150 + 15) / 16 = 10
    // rows.
    constexpr int cell = 76, perRow = 16;
    const int rows = (static_cast<int>(small.size()) + perRow - 1) / perRow;
    juce::Image sheet(juce::Image::ARGB, cell * perRow, cell * rows, true);
    {
        juce::Graphics g(sheet);
        for (std::size_t i = 0; i < small.size(); ++i)
        {
            const int x = static_cast<int>(i % perRow) * cell, y = static_cast<int>(i / perRow) * cell;
            // Centres each image in its cell: a 40-pixel-wide image sits (76 - 40) / 2 = 18 pixels
            // in.
            g.drawImageAt(small[i], x + (cell - small[i].getWidth()) / 2, y + (cell - small[i].getHeight()) / 2);
        }
    }
    snapshot(sheet, "assets_small", 1);
    int height = 0, width = 0;
    for (const auto& s : strips)
    {
        // Strips are stacked with 4 pixels between them, and the sheet is as wide as the widest
        // strip.
        height += s.getHeight() + 4;
        width = std::max(width, s.getWidth());
    }
    juce::Image strip(juce::Image::ARGB, width, height, true);
    {
        juce::Graphics g(strip);
        int y = 0;
        for (const auto& s : strips)
        {
            g.drawImageAt(s, 0, y);
            y += s.getHeight() + 4;
        }
    }
    snapshot(strip, "assets_knob_strips", 1);
}

} // namespace resources_test
