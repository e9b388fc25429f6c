// The shared set-up of the element-wise layers, and the input copy that lets the layers whose
// gradient is a function of the input run in place.
#include <vector>

#include "norix/layer.hpp"
#include "norix/vision_layers.hpp"

namespace norix {

template <typename Dtype>
void NeuronLayer<Dtype>::SetUp(const std::vector<Blob<Dtype>*>& bottom,
                               std::vector<Blob<Dtype>*>* top) {
  CHECK_EQ(bottom.size(), 1) << "Neuron Layer takes a single blob as input."
                             << BlobCountDetail(this->layer_param_, "bottom", bottom.size());
  CHECK_EQ(top->size(), 1) << "Neuron Layer takes a single blob as output."
                           << BlobCountDetail(this->layer_param_, "top", top->size());
  // In place the top already has the shape, and reshaping would drop the input's values.
  if ((*top)[0] != bottom[0]) {
    (*top)[0]->Reshape(bottom[0]->num(), bottom[0]->channels(), bottom[0]->height(),
                       bottom[0]->width());
  }
}

template <typename Dtype>
const Blob<Dtype>& InputKeepingNeuronLayer<Dtype>::ForwardInput(const Blob<Dtype>& bottom,
                                                                const Blob<Dtype>& top) {
  if (&bottom != &top) {
    return bottom;
  }
  CHECK_EQ(input_copy_.count(), bottom.count())
      << "Layer " << this->layer_param_.name()
      << " runs in place: its backward pass needs the input kept by a forward pass over a blob "
         "of the same size.";
  return input_copy_;
}

template <typename Dtype>
void InputKeepingNeuronLayer<Dtype>::KeepInput(const Blob<Dtype>& bottom, const Blob<Dtype>& top) {
  if (&bottom != &top || bottom.count() == 0) {
    return;
  }
  // Copies on the compute mode's side, which is the side the forward pass is about to read.
  input_copy_.CopyFrom(bottom, false, true);
}

INSTANTIATE_CLASS(NeuronLayer);
INSTANTIATE_CLASS(InputKeepingNeuronLayer);

}  // namespace norix
